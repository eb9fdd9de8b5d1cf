/*
 * Steps through text one UTF-8 sequence at a time, and builds a check, a repaired copy and an
 * escaped copy on that one step. The step gives the length at a position; its callers advance by
 * it and treat 0 as a stray byte. No state outlives a call.
 */
#include "fileio/utf8.h"

#include <cstddef>

namespace iqtone::fileio {

namespace {

// The length of the valid sequence at text[i], 0 when the byte there starts none. Overlong
// forms, surrogates and code points past U+10FFFF are not valid.
std::size_t SequenceAt(std::string_view text, std::size_t i) {
  // Plain char may be signed, and 0xC3 would then be negative and pass the ASCII test below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    // E0 80 80 would spell U+0000 in three bytes and ED A0 80 is a surrogate, so these leads
    // narrow the second byte.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past a sequence cut off at the
  // end.
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = SequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // One byte only, so that in E2 41 the A survives after the replacement.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string OneLine(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : ValidUtf8(text)) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace iqtone::fileio
