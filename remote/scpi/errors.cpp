/*
 * Keeps a client's errors as code and detail pairs and turns the oldest into the line the client
 * reads. Push stores the number with a cleaned copy of the detail; the standard text is looked up
 * only when Next formats and removes the entry. The queue is bounded, so Push has to give up
 * entries once it is full.
 */
#include "remote/scpi/errors.h"

#include <string>

#include "remote/scpi/params.h"

namespace iqtone::scpi {

std::string_view ErrorText(int code) {
  switch (code) {
    case kNoError:
      return "No error";
    case kCommandError:
      return "Command error";
    case kInvalidCharacter:
      return "Invalid character";
    case kSyntaxError:
      return "Syntax error";
    case kDataTypeError:
      return "Data type error";
    case kParameterNotAllowed:
      return "Parameter not allowed";
    case kMissingParameter:
      return "Missing parameter";
    case kUndefinedHeader:
      return "Undefined header";
    case kHeaderSuffixOutOfRange:
      return "Header suffix out of range";
    case kInvalidSuffix:
      return "Invalid suffix";
    case kStringDataError:
      return "String data error";
    case kExecutionError:
      return "Execution error";
    case kSettingsConflict:
      return "Settings conflict";
    case kDataOutOfRange:
      return "Data out of range";
    case kIllegalParameterValue:
      return "Illegal parameter value";
    case kDataStale:
      return "Data corrupt or stale";
    case kHardwareMissing:
      return "Hardware missing";
    case kFileNameNotFound:
      return "File name not found";
    case kFileNameError:
      return "File name error";
    case kSystemError:
      return "System error";
    case kQueueOverflow:
      return "Queue overflow";
    case kInputBufferOverrun:
      return "Input buffer overrun";
    default:
      return "Unknown error";
  }
}

void ErrorQueue::Push(int code, std::string_view detail, std::size_t maxChars) {
  // The incoming error is lost along with the newest one held: with 20 entries, the 21st push
  // turns the 20th into -350, and later pushes rewrite that same slot, so the 19 oldest stay
  // readable.
  if (entries_.size() >= kCapacity) {
    entries_.back() = {kQueueOverflow, {}};
    return;
  }
  // The detail quotes what the client sent: kept short and printable, whatever came.
  std::string shown;
  for (char c : detail.substr(0, maxChars)) {
    shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  entries_.push_back({code, std::move(shown)});
}

std::string ErrorQueue::Next() {
  if (entries_.empty()) return "0,\"No error\"";
  const Entry e = std::move(entries_.front());
  entries_.pop_front();
  std::string text(ErrorText(e.code));
  if (!e.detail.empty()) text += ";" + e.detail;
  // Push(-113, "FOO") comes out as -113,"Undefined header;FOO"; Quote doubles any quote inside the
  // detail, which keeps the answer one well-formed string.
  return std::to_string(e.code) + "," + Quote(text);
}

}  // namespace iqtone::scpi
