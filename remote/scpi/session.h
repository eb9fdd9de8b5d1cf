// One client's conversation with the instrument: it carries out program messages against a
// command tree, in order, keeps the client's error queue and the current header path, and
// collects the answers of the queries of a message into one line.
//
// A command may have to wait (a measurement waits for fresh frames). Then the message stops
// there and Resume goes on with it; meanwhile the client is not read, so its next message waits
// too, as IEEE 488.2's sequential commands do.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "remote/scpi/errors.h"
#include "remote/scpi/lexer.h"
#include "remote/scpi/tree.h"

namespace iqtone::scpi {

class Session {
 public:
  explicit Session(const CommandTree& tree) : tree_(tree) {}

  // Starts one program message (a line without its newline; a trailing carriage return is
  // ignored). Must not be called while Waiting().
  void Run(std::string_view message);
  bool Waiting() const { return waiting_; }
  // Calls the waiting command again; the message goes on if it finished.
  void Resume();

  // A message that has run this long lets others go first: it stops after the command that
  // crossed it, Waiting() says so, and Resume goes on from the next command (zero: never).
  void SetSlice(std::chrono::steady_clock::duration slice) { slice_ = slice; }

  // The answer lines of the messages finished so far, each ending in a newline; emptied.
  std::string TakeOutput();
  ErrorQueue& Errors() { return errors_; }

 private:
  void Continue();
  // Parses and starts the next command; false when the rest of the message is dropped.
  bool Start(std::string_view text, bool last);
  void Execute();
  void Finish();

  const CommandTree& tree_;
  ErrorQueue errors_;
  std::string message_;
  std::vector<std::string_view> parts_;
  std::size_t next_ = 0;
  std::vector<HeaderNode> path_;  // the header path the next relative header starts from
  std::vector<std::string> answers_;
  std::string output_;

  // The command being carried out.
  Command command_;
  CommandTree::Found found_;
  std::string header_;  // its header as written, for the error queue
  bool waiting_ = false;
  bool yielded_ = false;  // waiting only for its turn, after a slice
  std::chrono::steady_clock::duration slice_{};
  std::chrono::steady_clock::time_point waitingSince_;
};

}  // namespace iqtone::scpi
