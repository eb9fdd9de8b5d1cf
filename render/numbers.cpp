/*
 * Reads numbers digit by digit into integers, so a decimal is never put through a binary fraction.
 * Each parser walks the text once, must reach its end, checks the range and writes its result only
 * on success. Past kParseCeiling further digits are still checked but no longer added.
 */
#include "render/numbers.h"

namespace iqtone::render {

namespace {

// Past this many significant digits a value is out of every range we accept, so accumulating
// stops long before 64 bits could overflow.
constexpr std::int64_t kParseCeiling = 1'000'000'000'000'000;  // 10^15

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// lo and hi must stay below 10^15 in size: a longer number is cut to its first 16 significant
// digits, and only the range check then refuses it.
bool ParseInteger(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    if (magnitude < kParseCeiling) magnitude = magnitude * 10 + (text[i] - '0');
  }
  const std::int64_t v = negative ? -magnitude : magnitude;
  if (v < lo || v > hi) return false;
  value = v;
  return true;
}

bool ParseSecondsAsFrames(std::string_view text, std::int64_t& frames, std::int32_t rate) {
  // Thirty decimals round exactly for any value written with up to that many, and
  // 10^30 times any rate we run at still fits 128 bits; later digits are checked but ignored.
  __extension__ typedef unsigned __int128 Wide;
  constexpr int kUsedDecimals = 30;
  std::int64_t whole = 0;
  Wide fraction = 0;
  Wide scale = 1;
  std::size_t digits = 0;
  std::size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
    if (whole < kParseCeiling) whole = whole * 10 + (text[i] - '0');
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (int used = 0; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
      if (used < kUsedDecimals) {
        fraction = fraction * 10 + static_cast<unsigned>(text[i] - '0');
        scale *= 10;
        ++used;
      }
    }
  }
  // digits counts both sides of the point, so ".25" and "3." pass and "." does not.
  if (digits == 0 || i != text.size()) return false;
  if (whole > kMaxSeconds || (whole == kMaxSeconds && fraction != 0)) return false;
  // Adding half the scale rounds to nearest: "0.00003125" at 48000 is 1.5 frames, and (150000000 +
  // 50000000) / 100000000 = 2.
  const auto part =
      static_cast<std::int64_t>((fraction * static_cast<unsigned>(rate) + scale / 2) / scale);
  const std::int64_t f = whole * rate + part;
  if (f > kMaxSeconds * rate) return false;
  frames = f;
  return true;
}

// With 4 decimals "-12.5" collects 125 and is padded three times to 125000, giving -125000 steps.
// The bounds must keep to the same limit as in ParseInteger.
bool ParseFixedPoint(std::string_view text, int decimals, std::int64_t lo, std::int64_t hi,
                     std::int64_t& steps) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t magnitude = 0;
  std::size_t digits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
    if (magnitude < kParseCeiling) magnitude = magnitude * 10 + (text[i] - '0');
  }
  int used = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
      if (used < decimals) {
        if (magnitude < kParseCeiling) magnitude = magnitude * 10 + (text[i] - '0');
        ++used;
      } else if (text[i] != '0') {
        // Extra zeros do not get here: with 4 decimals "1.50000" passes and "1.00005" is refused.
        return false;  // finer than the option's step
      }
    }
  }
  if (digits == 0 || i != text.size()) return false;
  for (; used < decimals; ++used) {
    // A value already at the ceiling is left as it is; it is out of range without the padding.
    if (magnitude < kParseCeiling) magnitude *= 10;
  }
  const std::int64_t v = negative ? -magnitude : magnitude;
  if (v < lo || v > hi) return false;
  steps = v;
  return true;
}

}  // namespace iqtone::render
