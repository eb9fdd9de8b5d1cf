// SCPI's error and event numbers with their standard texts, and the error queue a client reads
// with SYSTem:ERRor?. The queue is first in, first out; when it is full the newest entry becomes
// -350 "Queue overflow", so a client that never reads it still learns that it lost some.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace iqtone::scpi {

enum Error : int {
  kNoError = 0,
  kCommandError = -100,
  kInvalidCharacter = -101,
  kSyntaxError = -102,
  kDataTypeError = -104,
  kParameterNotAllowed = -108,
  kMissingParameter = -109,
  kUndefinedHeader = -113,
  kHeaderSuffixOutOfRange = -114,
  kInvalidSuffix = -131,
  kStringDataError = -150,
  kExecutionError = -200,
  kSettingsConflict = -221,
  kDataOutOfRange = -222,
  kIllegalParameterValue = -224,
  kDataStale = -230,
  kHardwareMissing = -241,
  kFileNameNotFound = -256,
  kFileNameError = -257,
  kSystemError = -310,
  kQueueOverflow = -350,
  kInputBufferOverrun = -363,
};

// The standard text of code ("Undefined header"); "Unknown error" for a code not listed.
std::string_view ErrorText(int code);

class ErrorQueue {
 public:
  static constexpr std::size_t kCapacity = 20;
  // What a client sent, quoted in a detail, is kept short; the instrument's own lines (a sound
  // problem, as the status line says it) keep their advice, within the 255 characters SCPI
  // allows an entry.
  static constexpr std::size_t kDetailChars = 40;
  static constexpr std::size_t kOwnDetailChars = 200;

  // detail, when given, follows the text after a semicolon, as SCPI allows, cut at maxChars.
  void Push(int code, std::string_view detail = {}, std::size_t maxChars = kDetailChars);
  // The oldest entry as SYSTem:ERRor? answers it (0,"No error" when empty), and removes it.
  std::string Next();
  std::size_t Count() const { return entries_.size(); }
  void Clear() { entries_.clear(); }

 private:
  struct Entry {
    int code;
    std::string detail;
  };
  std::deque<Entry> entries_;
};

}  // namespace iqtone::scpi
