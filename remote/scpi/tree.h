// The commands an instrument understands, by their header patterns in SCPI's notation:
// "[SOURce:]TONE#:FREQuency" (capitals: the short form; brackets: an optional node; #: a numeric
// suffix, 1 when left out), "SYSTem:ERRor[:NEXT]", "*IDN". Each has a setting form and a query
// form, either of which may be missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/scpi/errors.h"
#include "remote/scpi/lexer.h"

namespace iqtone::scpi {

// One command being carried out: what it was given, and what it gives back.
struct Call {
  std::span<const Param> params;
  std::int64_t suffix = 1;  // the header's numeric suffix
  // How long this command has been waiting (see wait).
  std::chrono::steady_clock::duration waited{};
  ErrorQueue* errors = nullptr;  // the client's queue
  // Who runs it (the client's session): a command that keeps work going across its waits
  // keys that work by this.
  const void* caller = nullptr;

  std::string answer;  // a query's answer, without its terminator
  int error = 0;       // an error to queue; a query with an error answers nothing
  std::string detail;
  // The command cannot finish yet (a measurement waits for fresh frames): the session calls it
  // again later with the same parameters and the time waited so far.
  bool wait = false;

  void Fail(int code, std::string_view why = {}) {
    error = code;
    detail = why;
  }
};

using Handler = std::function<void(Call&)>;

struct Form {
  Handler run;  // empty: this form does not exist
  int minParams = 0;
  int maxParams = 0;
};

class CommandTree {
 public:
  // maxSuffix: the largest numeric suffix the pattern's # takes (from 1).
  void Add(std::string_view pattern, Form set, Form query, std::int64_t maxSuffix = 1);

  struct Found {
    const Form* form = nullptr;
    std::int64_t suffix = 1;
    int error = 0;  // kUndefinedHeader or kHeaderSuffixOutOfRange when form is null
  };
  // The command a header names (common: a *XXX command).
  Found Find(bool common, std::span<const HeaderNode> nodes, bool query) const;

  // Every form as the manual writes it, in the order added: the pattern with <n> for its suffix,
  // then "?" for the query form ("[SOURce:]TONE<n>:FREQuency", "[SOURce:]TONE<n>:FREQuency?").
  std::vector<std::string> Headers() const;

 private:
  struct Node {
    std::string mnemonic;  // as in the pattern, "FREQuency"
    bool optional = false;
    bool suffix = false;
  };
  struct Entry {
    std::string pattern;  // as added
    bool common = false;
    std::vector<Node> nodes;
    std::int64_t maxSuffix = 1;
    Form set;
    Form query;
  };
  std::vector<Entry> entries_;
};

}  // namespace iqtone::scpi
