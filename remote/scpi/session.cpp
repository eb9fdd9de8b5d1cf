/*
 * Carries out a program message command by command and gathers its query answers into one output
 * line. Run splits the message and Continue loops over the parts: Start parses a part and finds
 * its form, Execute calls the handler, and Finish joins the answers. The loop can stop early, for
 * a handler that must wait or a used-up time slice; the position and current command stay in
 * members so that Resume can pick them up.
 */
#include "remote/scpi/session.h"

#include <algorithm>
#include <utility>

namespace iqtone::scpi {

namespace {

bool IsBlankText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// The header as written, for an error's detail.
std::string_view HeaderText(std::string_view text) {
  const std::size_t from = text.find_first_not_of(" \t");
  if (from == std::string_view::npos) return {};
  text.remove_prefix(from);
  return text.substr(0, text.find_first_of(" \t"));
}

}  // namespace

void Session::Run(std::string_view message) {
  if (!message.empty() && message.back() == '\r') message.remove_suffix(1);
  message_.assign(message);
  // The parts are views into message_, so the copy comes first and must stay unchanged until the
  // message is done.
  parts_ = SplitCommands(message_);
  next_ = 0;
  path_.clear();  // every message starts at the root
  answers_.clear();
  Continue();
}

void Session::Continue() {
  const auto sliceStart = std::chrono::steady_clock::now();
  while (next_ < parts_.size()) {
    // Checked between commands, never inside one, and skipped before the first, so a message
    // always gets started. The clock restarts with each Continue.
    if (slice_ > std::chrono::steady_clock::duration::zero() && next_ > 0 &&
        std::chrono::steady_clock::now() - sliceStart >= slice_) {
      // yielded_ tells Resume that the last command has finished and must not be run again.
      yielded_ = waiting_ = true;
      return;
    }
    const std::string_view text = parts_[next_];
    const bool last = ++next_ == parts_.size();
    if (!Start(text, last)) {
      // The rest is dropped, yet Finish still sends the answers already collected. An error from a
      // handler, by contrast, lets the message go on.
      next_ = parts_.size();
      break;
    }
    if (found_.form == nullptr) continue;  // nothing to run (a blank end)
    // Set once per command, not on a retry, so call.waited grows across Resume calls.
    waitingSince_ = std::chrono::steady_clock::now();
    Execute();
    if (waiting_) return;
  }
  Finish();
}

bool Session::Start(std::string_view text, bool last) {
  found_ = {};
  command_ = {};
  if (IsBlankText(text)) {
    // "CMD;" and an empty line are fine; ";;" or a leading ";" are not.
    if (last) return true;
    errors_.Push(kSyntaxError, "empty command");
    return false;
  }
  header_ = HeaderText(text);
  if (const int e = ParseCommand(text, command_)) {
    errors_.Push(e, header_);
    return false;
  }
  // A relative header continues the previous command's path; failing that, it is read from
  // the root, as most instruments are lenient there.
  std::vector<HeaderNode> full = path_;
  full.insert(full.end(), command_.nodes.begin(), command_.nodes.end());
  CommandTree::Found found;
  if (!command_.common && !command_.absolute && !path_.empty()) {
    found = tree_.Find(false, full, command_.query);
  }
  if (found.form == nullptr) {
    full = command_.nodes;
    found = tree_.Find(command_.common, full, command_.query);
  }
  if (found.form == nullptr) {
    errors_.Push(found.error, header_);
    return false;
  }
  // The last node is dropped: after SOUR:TONE2:FREQ the path is SOUR:TONE2, so a following LEV is
  // first tried as SOUR:TONE2:LEV. Common commands leave the path alone.
  if (!command_.common) path_.assign(full.begin(), full.end() - 1);
  const auto count = static_cast<int>(command_.params.size());
  if (count < found.form->minParams) {
    errors_.Push(kMissingParameter, header_);
    return false;
  }
  if (count > found.form->maxParams) {
    errors_.Push(kParameterNotAllowed, header_);
    return false;
  }
  found_ = found;
  return true;
}

void Session::Execute() {
  // Each attempt gets a fresh Call, so nothing a handler writes into it survives a wait.
  Call call;
  call.params = command_.params;
  call.suffix = found_.suffix;
  call.waited = std::chrono::steady_clock::now() - waitingSince_;
  call.errors = &errors_;
  call.caller = this;
  found_.form->run(call);
  waiting_ = call.wait;
  if (waiting_) return;
  if (call.error != 0) {
    errors_.Push(call.error, call.detail.empty() ? header_ : call.detail);
  } else if (command_.query) {
    answers_.push_back(std::move(call.answer));
  }
}

void Session::Resume() {
  if (!waiting_) return;
  if (std::exchange(yielded_, false)) {
    waiting_ = false;
    Continue();
    return;
  }
  Execute();
  if (!waiting_) Continue();
}

void Session::Finish() {
  if (answers_.empty()) return;
  std::string line;
  for (const std::string& a : answers_) {
    if (!line.empty()) line += ';';
    line += a;
  }
  output_ += line + '\n';
  answers_.clear();
}

std::string Session::TakeOutput() { return std::exchange(output_, {}); }

}  // namespace iqtone::scpi
