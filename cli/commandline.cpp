/*
 * Wraps CLI11 so that a bad command line ends in one plain line. parse tells help, version,
 * refusal and run apart; a refusal goes to describeParseError, which picks a rewriter by the
 * exception's type. The rewriters take CLI11's messages apart by their fixed phrases, and
 * conversion, validation and pair fall back to the message itself when a phrase is not found. The
 * validators return an empty string to accept, or a predicate such as "takes ..." which validation
 * joins to the option's name.
 */
#include "cli/commandline.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace iqtone::cli {

namespace {

// std::tolower is defined only for EOF and the values of unsigned char, so the cast keeps bytes
// above 127 from arriving as negative numbers.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Optimal string alignment distance: a swap of two neighbours is one slip, as typing makes it.
std::size_t distance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i characters of a into the first j of b; row and
  // column 0 are pure insertions and deletions. "--ouptut" against "--output" costs 1, where two
  // replacements would cost 2.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two characters of both prefixes are the same pair crossed, so the cost before the
      // pair plus one covers both. The tests on i and j keep the indices in range.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::vector<std::string> optionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
    for (const std::string& s : opt->get_snames()) names.push_back("-" + s);
  }
  return names;
}

// The whole text must be used up: "-6" passes, "6dB" does not. strtod also reads "nan" and "inf",
// so a caller with limits has to test the value.
bool parsesAsNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// The text after "prefix" up to the first of stops, or empty when what does not start so.
std::string between(const std::string& what, std::string_view prefix, std::string_view stop) {
  if (!what.starts_with(prefix)) return {};
  const std::size_t from = prefix.size();
  const std::size_t to = what.find(stop, from);
  return what.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::string seeHelp(const CLI::App& app) { return "see " + app.get_name() + " --help"; }

// CLI11 expects at most 0 values for a flag. A name the app does not know counts as no flag.
bool isFlag(const CLI::App& app, const std::string& name) {
  const CLI::Option* opt = app.get_option_no_throw(name);
  return opt != nullptr && opt->get_expected_max() == 0;
}

std::string conversion(const CLI::App& app, const std::string& what) {
  // A flag given a value it cannot take: "The value maybe is not an allowed value for --json",
  // "--json: too many inputs for a flag".
  const std::size_t lastSpace = what.rfind(' ');
  if (what.find("not an allowed value for ") != std::string::npos) {
    // In this message the name is the last word, so the example above becomes "--json takes no
    // value, not 'maybe'".
    const std::string name = what.substr(lastSpace + 1);
    const std::string value = between(what, "The value ", " is not");
    return name + " takes no value, not '" + value + "'";
  }
  if (what.find("too many inputs for a flag") != std::string::npos) {
    return what.substr(0, what.find(':')) + " takes no value";
  }
  // With any other prefix body is empty, the search for " = " fails and the message is passed on
  // as it came.
  const std::string body = between(what, "Could not convert: ", "\n");
  const std::size_t eq = body.find(" = ");
  if (eq == std::string::npos) return oneLine(what);
  const std::string name = body.substr(0, eq);
  const std::string value = body.substr(eq + 3);
  if (isFlag(app, name)) return name + " takes no value, not '" + value + "'";
  double v = 0;
  // A value that reads as a number and still could not be converted was meant for an integer: 4.5
  // gives "takes a whole number, not 4.5", while abc gives "takes a number, not 'abc'".
  if (parsesAsNumber(value, v)) return name + " takes a whole number, not " + value;
  return name + " takes a number, not '" + value + "'";
}

std::string validation(const std::string& what) {
  // Only the first ": " splits, so a colon inside the value stays. "--format: takes s16, s24, s32
  // or f32, not 'mp3'" just loses the colon after the name.
  const std::size_t colon = what.find(": ");
  if (colon == std::string::npos) return oneLine(what);
  const std::string name = what.substr(0, colon);
  const std::string text = what.substr(colon + 2);
  // The checks of this library word their refusals as a predicate of the option.
  if (text.starts_with("takes ") || text.starts_with("must ")) return oneLine(name + " " + text);
  return oneLine(what);
}

std::string extras(const CLI::App& app, const std::string& what) {
  std::vector<std::string> words = app.remaining();
  if (words.empty()) {
    const std::size_t colon = what.find(": ");
    if (colon != std::string::npos) words = CLI::detail::split(what.substr(colon + 2), ' ');
  }
  // An option is reported before any plain word, since that word may be the value meant for it:
  // "--ratte 48000" is a misspelt option, not a stray 48000. A lone "-" is no option.
  for (const std::string& w : words) {
    if (w.size() > 1 && w[0] == '-') return unknownOption(app, w);
  }
  if (words.empty()) return oneLine(what);
  return "unexpected argument '" + words.front() + "'; " + seeHelp(app);
}

std::string mismatch(const CLI::App& app, const std::string& what) {
  const std::string name = what.substr(0, what.find(':'));
  if (isFlag(app, name)) return name + " takes no value";
  const CLI::Option* opt = app.get_option_no_throw(name);
  std::string type = opt ? opt->get_type_name() : std::string();
  // TEXT is CLI11's type name for plain strings and would tell the user nothing; a name such as
  // DBFS gives "--level needs a value (DBFS)".
  if (type.empty() || type == "TEXT") return name + " needs a value";
  return name + " needs a value (" + type + ")";
}

// Splits the message at verb and puts the halves into wording, which must hold both %a and %b:
// replace throws when find returns npos.
std::string pair(const std::string& what, std::string_view verb, std::string_view wording) {
  const std::size_t at = what.find(verb);
  if (at == std::string::npos) return oneLine(what);
  const std::string a = what.substr(0, at);
  const std::string b = oneLine(what.substr(at + verb.size()));
  std::string out(wording);
  out.replace(out.find("%a"), 2, a);
  out.replace(out.find("%b"), 2, b);
  return out;
}

}  // namespace

std::string nearestName(const std::vector<std::string>& names, std::string_view word) {
  // Cut at '=', so that "--ratte=48000" is compared as "--ratte" and the value adds no distance.
  const std::string given = lower(word.substr(0, word.find('=')));
  std::string bare = given;
  while (!bare.empty() && bare.front() == '-') bare.erase(0, 1);
  std::string best;
  std::size_t bestDistance = std::string::npos;
  for (const std::string& name : names) {
    if (name.size() < 3) continue;  // short options are letters, not words
    const std::string n = lower(name);
    std::size_t d = distance(given, n);
    // A part of a name ("--stimulus" for --write-stimulus) is as near as one slip.
    if (bare.size() >= 4 && n.find(bare) != std::string::npos) d = std::min<std::size_t>(d, 1);
    // And so is its start ("--out" for --output).
    if (bare.size() >= 3 && n.starts_with(given)) d = std::min<std::size_t>(d, 1);
    // Strictly less, so of two equally near names the first in the list wins.
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  // A slip or two in a word, one in a name too short to tell more apart ("-f" is no "--f1").
  const std::size_t allowed = given.size() <= 4 ? 1 : std::max<std::size_t>(2, given.size() / 3);
  // The length includes the dashes: "--levle" has 7 characters and allows 2 slips, a word of 18
  // allows 6. With no name to compare, bestDistance is still npos and the answer is empty.
  return bestDistance <= allowed ? best : std::string();
}

std::string unknownOption(const CLI::App& app, std::string_view word) {
  // A long option is named without its value. After a single dash only the letter is kept, as the
  // rest may be its value: "-x5" is reported as "-x".
  const std::string name(word.substr(0, word.starts_with("--") ? word.find('=') : 2));
  const std::string near = nearestName(optionNames(app), word);
  if (!near.empty() && near != name)
    return "unknown option " + name + "; did you mean " + near + "?";
  return "unknown option " + name + "; " + seeHelp(app);
}

std::string describeParseError(const CLI::App& app, const CLI::ParseError& error) {
  const std::string what = error.what();
  // By type, not by get_name(): CLI11 names some errors after the app that threw them.
  const auto is = [&error]<typename T>(T*) { return dynamic_cast<const T*>(&error) != nullptr; };
  if (is(static_cast<CLI::ExtrasError*>(nullptr))) return extras(app, what);
  if (is(static_cast<CLI::ConversionError*>(nullptr))) return conversion(app, what);
  if (is(static_cast<CLI::ValidationError*>(nullptr))) return validation(what);
  if (is(static_cast<CLI::ArgumentMismatch*>(nullptr))) return mismatch(app, what);
  if (is(static_cast<CLI::ExcludesError*>(nullptr))) {
    return pair(what, " excludes ", "%a and %b cannot be given together");
  }
  if (is(static_cast<CLI::RequiresError*>(nullptr)))
    return pair(what, " requires ", "%a needs %b too");
  if (is(static_cast<CLI::RequiredError*>(nullptr))) {
    const std::size_t at = what.find(" is required");
    if (at != std::string::npos && at > 0) {
      return what.substr(0, at) + " is missing; " + seeHelp(app);
    }
  }
  std::string line = oneLine(what);
  if (!line.empty()) line[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
  return line;
}

// The limits and their wording are copied into the lambda, since the validator outlives this call.
CLI::Validator range(double lo, double hi, std::string unit, int decimals) {
  std::string span = fixed(lo, decimals) + " to " + fixed(hi, decimals);
  if (!unit.empty()) span += " " + unit;
  return CLI::Validator(
      [lo, hi, span](std::string& text) -> std::string {
        double v = 0;
        if (!parsesAsNumber(text, v)) return "takes a number from " + span + ", not '" + text + "'";
        // Written as a negated "inside" test, so that nan, which compares false with both limits,
        // is refused.
        if (!(v >= lo && v <= hi)) return "takes " + span + ", not " + text;
        return {};
      },
      "", "range");
}

CLI::Validator wholeRange(long long lo, long long hi, std::string unit) {
  std::string span = std::to_string(lo) + " to " + std::to_string(hi);
  if (!unit.empty()) span += " " + unit;
  return CLI::Validator(
      [lo, hi, span](std::string& text) -> std::string {
        long long v = 0;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data(), end, v);
        // from_chars stops at the point of "4.5" and reports overflow for a number too long for
        // long long. Both read as numbers, so they are shown without quotes; other text is quoted.
        if (ec != std::errc() || ptr != end) {
          double d = 0;
          if (parsesAsNumber(text, d)) return "takes a whole number from " + span + ", not " + text;
          return "takes a whole number from " + span + ", not '" + text + "'";
        }
        if (v < lo || v > hi) return "takes " + span + ", not " + text;
        return {};
      },
      "", "whole range");
}

CLI::Validator oneOf(std::vector<std::string> words) {
  std::string list;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Commas between the words and " or " before the last: "s16, s24, s32 or f32". A single word
    // stands alone.
    list += i == 0 ? "" : (i + 1 == words.size() ? " or " : ", ");
    list += words[i];
  }
  // list is built before words is moved into the lambda. Case is ignored in the comparison, and
  // text itself is left as typed.
  return CLI::Validator(
      [words = std::move(words), list](std::string& text) -> std::string {
        const std::string given = lower(text);
        for (const std::string& w : words) {
          if (lower(w) == given) return {};
        }
        return "takes " + list + ", not '" + text + "'";
      },
      "", "one of");
}

// For example, -0.04 with one decimal prints as "-0.0" and comes back as "0.0", while -0.06 stays
// "-0.1".
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string out = buffer;
  // Rounded to nothing, a negative number keeps its sign in printf; zero has none.
  if (out.starts_with("-") && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
  return out;
}

std::string systemReason(int error) {
  std::string why = std::strerror(error);
  // Lowered so that the reason can stand inside a sentence: "no such file or directory".
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

// Only exactly 1 takes the singular; 0 takes the plural.
std::string counted(long long n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// CallForHelp derives from ParseError, so its handler has to come first or help would be reported
// as a refusal. text is set for help and refusals only.
Request parse(CLI::App& app, int argc, const char* const* argv, const bool& version,
              std::string& text) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    text = app.help();
    return Request::kHelp;
  } catch (const CLI::ParseError& e) {
    // A version flag already set when the error was thrown wins over the refusal.
    if (version) return Request::kVersion;
    text = describeParseError(app, e);
    return Request::kRefused;
  }
  return version ? Request::kVersion : Request::kRun;
}

}  // namespace iqtone::cli
