// A stand-in instrument for the SCPI language's tests and its fuzzer: commands of every shape the
// real one has (numbers with units and suffixes, booleans, choices, strings, a query that
// waits), each keeping what it was set to by name.
#pragma once

#include <map>
#include <string>

#include "remote/scpi/common.h"
#include "remote/scpi/params.h"
#include "remote/scpi/tree.h"

namespace iqtone::scpi {

// Builds a command tree whose handlers store what they are given as text in one map and answer
// queries from it, so a test can send a command and then look up the result. A setter converts its
// parameter first and leaves through Fail on an error, before the map is touched. The handlers
// capture this, so a Bench has to stay where it was built for as long as its tree is in use.
struct Bench {
  std::map<std::string, std::string> set;
  int resets = 0;
  int waitsLeft = 0;
  CommandTree tree;

  Bench() {
    AddCommonCommands(tree, "iqtone,iqtone,0,9.9.9", [this] { ++resets; });
    const NumberSpec freq{Unit::kFrequency, -24000, 24000, 1000};
    const NumberSpec delay{Unit::kTime, -1e-3, 1e-3, 0};
    const NumberSpec level{Unit::kDecibel, -150, 0, -6};
    Number("[SOURce:]TONE#:FREQuency", "freq", freq);
    Number("[SOURce:]TONE#:LEVel", "level", level);
    Number("[SOURce:]CORRection:DELay", "delay", delay);
    Number("[SOURce:]CORRection:PHASe", "phase", {Unit::kDegree, -45, 45, 0});
    tree.Add("[SOURce:]TONE#[:STATe]", {[this](Call& c) { Bool(c, "state"); }, 1, 1},
             {[this](Call& c) { c.answer = set["state" + std::to_string(c.suffix)]; }}, 2);
    tree.Add("[SOURce:]FORMat",
             {[this](Call& c) {
                static constexpr std::string_view kChoices[] = {"S16", "S24", "S32", "F32"};
                const auto v = ToChoice(c.params[0], kChoices);
                if (v.error) return c.Fail(v.error);
                // Keeps the table's own spelling, found by index, rather than the text that was
                // sent.
                set["format"] = kChoices[v.value];
              },
              1, 1},
             {});
    tree.Add("OUTPut:DEVice",
             {[this](Call& c) {
                const auto v = ToString(c.params[0]);
                if (v.error) return c.Fail(v.error);
                set["device"] = v.value;
              },
              1, 1},
             {[this](Call& c) { c.answer = Quote(set["device"]); }});
    tree.Add("MEASure:PEAK", {}, {[this](Call& c) {
               // Each call made while waitsLeft is above zero uses one up and gives no answer:
               // with waitsLeft at 2, the third call answers.
               if (waitsLeft > 0) {
                 --waitsLeft;
                 c.wait = true;
                 return;
               }
               c.answer = "-6.02";
             }});
  }
  // Both handlers hold copies of name because they run after this call has returned. A query for a
  // name not set yet answers an empty string and leaves an empty entry in the map.
  void Number(const char* pattern, std::string name, NumberSpec range) {
    tree.Add(pattern,
             {[this, name, range](Call& c) {
                const auto v = ToNumber(c.params[0], range);
                if (v.error) return c.Fail(v.error);
                set[name + std::to_string(c.suffix)] = FormatNumber(v.value);
              },
              1, 1},
             {[this, name](Call& c) { c.answer = set[name + std::to_string(c.suffix)]; }}, 2);
  }
  void Bool(Call& c, const std::string& name) {
    const auto v = ToBool(c.params[0]);
    if (v.error) return c.Fail(v.error);
    set[name + std::to_string(c.suffix)] = FormatBool(v.value);
  }
};

}  // namespace iqtone::scpi
