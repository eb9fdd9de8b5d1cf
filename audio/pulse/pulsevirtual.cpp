/*
 * Makes a null sink by loading a server module, so that what is played into it can be recorded
 * from its monitor, and unloads it again. The module's arguments carry the process id of its
 * maker; removal and the sweep read that mark back, because a module number alone does not tell
 * whose it is. Requests go out under the main loop's lock and are waited for, so these methods
 * block their caller.
 */
#include "audio/pulse/pulsevirtual.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse/pulseconnection.h"

namespace iqtone::audio {

namespace {

// makeDevice() writes this and MarkedPid() looks for it: once it is changed, devices left by an
// earlier build are no longer recognised by the sweep.
constexpr const char* kMark = "iqtone.virtual.pid=";
// The limit is for one request; removeDevice() sends two and can take about twice as long.
constexpr auto kAnswerWithin = std::chrono::seconds(5);

// Waits, under the lock, for op to end (the server answered, or the connection broke); the lock
// is let go meanwhile so the main loop's thread can run the answer's callback.
bool Await(const PulseConnection& c, pa_operation* op) {
  if (op == nullptr) return false;
  const auto until = std::chrono::steady_clock::now() + kAnswerWithin;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
         std::chrono::steady_clock::now() < until) {
    c.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.lock();
  }
  // Done means answered, not granted: a refusal ends the operation too, and shows only in what the
  // callback was given.
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  // The callbacks write into local variables of the waiting method, so none may come after it has
  // returned.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

bool Ready(const PulseConnection& c) {
  return c.context() != nullptr && pa_context_get_state(c.context()) == PA_CONTEXT_READY;
}

// The process a marked module argument names; 0 when it bears no mark.
pid_t MarkedPid(const char* argument) {
  if (argument == nullptr) return 0;
  const char* at = std::strstr(argument, kMark);
  if (at == nullptr) return 0;
  // Reading stops at the first character that is no digit: "iqtone.virtual.pid=4321'" gives 4321.
  // A mark without digits gives 0, the same as no mark.
  return static_cast<pid_t>(std::strtol(at + std::strlen(kMark), nullptr, 10));
}

// Signal 0 only tests for the process. A failure other than ESRCH, such as EPERM for another
// user's process, still means it exists. The pid must be above 0, since other values address
// groups of processes.
bool Running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Only plain names go into a module's arguments: nothing in them can end the argument or the
// property list early.
bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

PulseVirtualDevices::PulseVirtualDevices(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

PulseVirtualDevices::~PulseVirtualDevices() { removeDevice(); }

bool PulseVirtualDevices::makeDevice(const std::string& name, const std::string& description,
                                     std::int32_t rate, Made& made, std::string& error) {
  if (!PlainName(name) || !PlainName(description)) {
    error = "the name " + name + " holds more than letters, digits and '_', '-', '.'";
    return false;
  }
  const QString qname = QString::fromStdString(name);
  for (const PulseConnection::Sink& s : connection_->sinks()) {
    if (s.name == qname) {
      error = "the sound server has an output device " + name + " already";
      return false;
    }
  }
  for (const PulseConnection::Source& s : connection_->sources()) {
    // A null sink brings its own monitor source, so for the name "tone" both "tone" and
    // "tone.monitor" must be free.
    if (s.name == qname || s.name == qname + ".monitor") {
      error = "the sound server has an input device " + s.name.toStdString() + " already";
      return false;
    }
  }
  // The space before the mark makes it a property of its own inside the quotes: description "Tone"
  // in process 4321 ends as 'device.description=Tone iqtone.virtual.pid=4321'.
  const std::string arguments = "sink_name=" + name + " rate=" + std::to_string(rate) +
                                " format=float32le channels=2 channel_map=front-left,front-right"
                                " sink_properties='device.description=" +
                                description + " " + kMark + std::to_string(::getpid()) + "'";
  struct Answer {
    std::uint32_t index = PA_INVALID_INDEX;
  } answer;
  connection_->lock();
  bool done = false;
  if (Ready(*connection_)) {
    pa_operation* op = pa_context_load_module(
        connection_->context(), "module-null-sink", arguments.c_str(),
        [](pa_context*, std::uint32_t index, void* a) { static_cast<Answer*>(a)->index = index; },
        &answer);
    done = Await(*connection_, op);
  }
  connection_->unlock();
  if (!done || answer.index == PA_INVALID_INDEX) {
    error =
        done ? "the sound server refused to make a null sink" : "the sound server did not answer";
    return false;
  }
  module_ = answer.index;
  made.output = name;
  made.input = name + ".monitor";
  return true;
}

void PulseVirtualDevices::removeDevice() {
  // UINT32_MAX stands for no module, so the destructor does nothing after an earlier removal.
  if (module_ == UINT32_MAX) return;
  connection_->lock();
  if (Ready(*connection_)) {
    // A server that went away and came back has other modules under the old number: only ours,
    // marked with this process, is unloaded.
    pid_t pid = 0;
    // The result can be ignored: with no answer or no such module pid stays 0, which never equals
    // this process's id.
    Await(*connection_, pa_context_get_module_info(
                            connection_->context(), module_,
                            [](pa_context*, const pa_module_info* info, int eol, void* p) {
                              if (eol == 0 && info != nullptr)
                                *static_cast<pid_t*>(p) = MarkedPid(info->argument);
                            },
                            &pid));
    if (pid == ::getpid()) {
      Await(*connection_,
            pa_context_unload_module(connection_->context(), module_, nullptr, nullptr));
    }
  }
  connection_->unlock();
  // Forgotten even if the unload was not confirmed; a module that stays loaded keeps its mark, and
  // a sweep can find it once this process has ended.
  module_ = UINT32_MAX;
}

int PulseVirtualDevices::sweepLeftBehind() {
  std::vector<std::uint32_t> stale;
  connection_->lock();
  if (Ready(*connection_)) {
    // The callback only collects numbers. It runs on the main loop's thread, where waiting for an
    // unload would hold up the very answer waited for.
    Await(*connection_, pa_context_get_module_info_list(
                            connection_->context(),
                            [](pa_context*, const pa_module_info* info, int eol, void* s) {
                              if (eol != 0 || info == nullptr) return;
                              const pid_t pid = MarkedPid(info->argument);
                              // Unmarked modules give 0 and are left alone, as are those of
                              // processes still running, this one included.
                              if (pid > 0 && !Running(pid))
                                static_cast<std::vector<std::uint32_t>*>(s)->push_back(info->index);
                            },
                            &stale));
    for (const std::uint32_t index : stale)
      Await(*connection_,
            pa_context_unload_module(connection_->context(), index, nullptr, nullptr));
  }
  connection_->unlock();
  // Counts the modules found stale, whether or not each unload was answered.
  return static_cast<int>(stale.size());
}

}  // namespace iqtone::audio
