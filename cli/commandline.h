#pragma once
// What every program says about a command line, in one voice: CLI11 finds the options, and these
// turn its refusals into the program's own one line ("--seconds takes 0 to 600 s, not 700",
// "unknown option --stimulus; did you mean --write-stimulus?"), never CLI11's texts.

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace iqtone::cli {

// The line (without the program's name) for a command line CLI11 refused. Help and version
// requests are not refusals: ask error.get_exit_code() == 0 first.
std::string describeParseError(const CLI::App& app, const CLI::ParseError& error);

// What a command line asks for once CLI11 has read it.
enum class Request { kRun, kHelp, kVersion, kRefused };

// Reads argv into app. -h/--help asks for help (text: the help), a set `version` (the flag's
// variable, bound to app) for the version even on a line that is refused otherwise, a refusal
// gives its one line in text.
Request parse(CLI::App& app, int argc, const char* const* argv, const bool& version,
              std::string& text);

// "unknown option --stimulus; did you mean --write-stimulus?", or "...; see PROGRAM --help"
// when no option of app is near. word may carry "=value".
std::string unknownOption(const CLI::App& app, std::string_view word);

// The option name of names nearest to word (a misspelling or a part of it), or empty.
std::string nearestName(const std::vector<std::string>& names, std::string_view word);

// Checks whose refusals read as predicates of the option, "takes 0 to 600 s, not 700": a
// number from lo to hi, shown with decimals places and in unit (empty for none); the whole
// number form refuses fractions too. NaN and infinities are outside every range.
CLI::Validator range(double lo, double hi, std::string unit = {}, int decimals = 0);
CLI::Validator wholeRange(long long lo, long long hi, std::string unit = {});

// One of words, in any case (S24 is s24): the program reads the value case-insensitively too.
CLI::Validator oneOf(std::vector<std::string> words);

// A number with fixed decimals that never reads "-0" (-0.0001 at 3 decimals is "0.000").
std::string fixed(double value, int decimals);

// The system's reason for errno, as the rest of a sentence: "no such file or directory".
std::string systemReason(int error);

// "1 channel", "2 channels".
std::string counted(long long n, std::string_view one, std::string_view many);

}  // namespace iqtone::cli
