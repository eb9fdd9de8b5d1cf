#include "remote/scpi/common.h"

namespace iqtone::scpi {

namespace {

Form Answer(std::function<std::string(Call&)> f) {
  return {[f = std::move(f)](Call& c) { c.answer = f(c); }};
}

const Form kNone{};

}  // namespace

void AddCommonCommands(CommandTree& tree, std::string identity, std::function<void()> reset) {
  tree.Add("*IDN", kNone, Answer([identity = std::move(identity)](Call&) { return identity; }));
  tree.Add("*RST", {[reset = std::move(reset)](Call&) { reset(); }}, kNone);
  tree.Add("*CLS", {[](Call& c) { c.errors->Clear(); }}, kNone);
  // Commands are carried out one after the other, each finished before the next is read, so
  // everything is complete whenever these are reached.
  tree.Add("*OPC", {[](Call&) {}}, Answer([](Call&) { return std::string("1"); }));
  tree.Add("*WAI", {[](Call&) {}}, kNone);
  tree.Add("*TST", kNone, Answer([](Call&) { return std::string("0"); }));
  tree.Add("SYSTem:ERRor[:NEXT]", kNone, Answer([](Call& c) { return c.errors->Next(); }));
  tree.Add("SYSTem:ERRor:COUNt", kNone,
           Answer([](Call& c) { return std::to_string(c.errors->Count()); }));
  tree.Add("SYSTem:VERSion", kNone, Answer([](Call&) { return std::string("1999.0"); }));
}

}  // namespace iqtone::scpi
