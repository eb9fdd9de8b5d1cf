#include "audio/jack/jackclient.h"

#include <QMetaObject>
#include <chrono>
#include <mutex>
#include <thread>

namespace iqtone::audio::jack {

namespace {

// libjack writes its complaints (no server socket, no shared memory...) to standard error; ours
// are the lines the program prints itself, in its own words.
void Quiet(const char*) {}

void SilenceLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(&Quiet);
    jack_set_info_function(&Quiet);
  });
}

// How long detach() waits for a callback still inside a node. The callback's own work is
// bounded; this only guards against a process thread that JACK stopped in mid-cycle.
constexpr auto kDetachWait = std::chrono::seconds(2);

}  // namespace

JackClient::JackClient(QObject* parent) : QObject(parent) { SilenceLibrary(); }

JackClient::~JackClient() { disconnect(); }

bool JackClient::connect() {
  if (client_ != nullptr) return isReady();
  jack_status_t status{};
  jack_client_t* client = jack_client_open(kClientName, JackNoStartServer, &status);
  if (client == nullptr) return false;
  client_ = client;
  lost_.store(false);
  setCallbacks();
  if (jack_activate(client_) != 0) {
    jack_client_close(client_);
    client_ = nullptr;
    return false;
  }
  name_ = jack_get_client_name(client_);
  rate_ = static_cast<std::int32_t>(jack_get_sample_rate(client_));
  return true;
}

void JackClient::setCallbacks() {
  jack_set_process_callback(client_, &JackClient::Process, this);
  jack_on_info_shutdown(client_, &JackClient::Shutdown, this);
  jack_set_client_registration_callback(client_, &JackClient::ClientRegistered, this);
  jack_set_port_registration_callback(client_, &JackClient::PortRegistered, this);
  jack_set_port_connect_callback(client_, &JackClient::PortConnected, this);
}

void JackClient::disconnect() {
  if (client_ == nullptr) return;
  // A dead connection has no process thread left to stop; closing it frees what libjack holds.
  if (!lost_.load()) jack_deactivate(client_);
  jack_client_close(client_);
  client_ = nullptr;
  name_.clear();
  rate_ = 0;
  lost_.store(false);
  for (auto& slot : nodes_) slot.store(nullptr);
}

bool JackClient::attach(ProcessNode* node) {
  for (auto& slot : nodes_) {
    ProcessNode* empty = nullptr;
    if (slot.compare_exchange_strong(empty, node)) return true;
  }
  return false;
}

void JackClient::detach(ProcessNode* node) {
  bool found = false;
  for (auto& slot : nodes_) {
    ProcessNode* expected = node;
    found = slot.compare_exchange_strong(expected, nullptr) || found;
  }
  if (!found || client_ == nullptr) return;
  // A cycle that began before the slot was cleared may still be inside the node: wait for it to
  // end. One that begins after finds the slot empty.
  const std::uint64_t cycle = cycle_.load();
  if (cycle % 2 == 0) return;
  const auto until = std::chrono::steady_clock::now() + kDetachWait;
  while (cycle_.load() == cycle && !lost_.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int JackClient::Process(jack_nframes_t frames, void* self) {
  auto* me = static_cast<JackClient*>(self);
  me->cycle_.fetch_add(1);
  CycleTimes cycle;
  float periodUs = 0;
  if (jack_get_cycle_times(me->client_, &cycle.frame, &cycle.startUs, &cycle.nextUs, &periodUs) !=
      0) {
    cycle = CycleTimes{jack_last_frame_time(me->client_), 0, 0};
  }
  for (auto& slot : me->nodes_) {
    if (ProcessNode* node = slot.load()) node->process(frames, cycle);
  }
  me->cycle_.fetch_add(1);
  return 0;
}

void JackClient::Shutdown(jack_status_t, const char*, void* self) {
  auto* me = static_cast<JackClient*>(self);
  me->lost_.store(true);
  QMetaObject::invokeMethod(
      me, [me] { emit me->lost(); }, Qt::QueuedConnection);
}

void JackClient::postGraphChanged() {
  // One notice at a time: a client that comes registers several ports at once.
  if (graphPending_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        graphPending_.store(false);
        emit graphChanged();
      },
      Qt::QueuedConnection);
}

void JackClient::ClientRegistered(const char*, int, void* self) {
  static_cast<JackClient*>(self)->postGraphChanged();
}

void JackClient::PortRegistered(jack_port_id_t, int, void* self) {
  static_cast<JackClient*>(self)->postGraphChanged();
}

void JackClient::PortConnected(jack_port_id_t, jack_port_id_t, int, void* self) {
  static_cast<JackClient*>(self)->postGraphChanged();
}

}  // namespace iqtone::audio::jack
