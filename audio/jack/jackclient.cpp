#include "audio/jack/jackclient.h"

#include <jack/session.h>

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

// The name the client's ports carry. JACK gives a second client of a name the next free one;
// PipeWire's JACK service keeps the name the client asked for but renames its ports ("iqtone-51:
// out_1"), and tells that name by the client's id.
std::string NameInGraph(jack_client_t* client) {
  std::string name = jack_get_client_name(client);
  char* uuid = jack_client_get_uuid(client);
  if (uuid == nullptr) return name;
  if (char* byId = jack_get_client_name_by_uuid(client, uuid)) {
    name = byId;
    jack_free(byId);
  }
  jack_free(uuid);
  return name;
}

}  // namespace

// The callbacks' argument: one per connection, so that a connection left to itself (whose server
// stopped answering) keeps a valid argument with no owner, and its late callbacks reach nobody.
struct JackClient::Relay {
  std::atomic<JackClient*> owner{nullptr};  // null once the owner has let go
  jack_client_t* client = nullptr;
  std::uint64_t serial = 0;  // which of the owner's connections it is
  std::atomic<bool> lost{false};
  std::atomic<bool> graphPending{false};  // a graphChanged is on its way to the owner
  std::array<std::atomic<ProcessNode*>, kMaxNodes> nodes{};
  // Odd while the process callback runs the nodes; it counts on at each entry and exit.
  std::atomic<std::uint64_t> cycle{0};

  static int Process(jack_nframes_t frames, void* self);
  static void Shutdown(jack_status_t code, const char* reason, void* self);
  static void ClientRegistered(const char* name, int registered, void* self);
  static void PortRegistered(jack_port_id_t port, int registered, void* self);
  static void PortConnected(jack_port_id_t a, jack_port_id_t b, int connected, void* self);
  void postGraphChanged();
};

JackClient::JackClient(QObject* parent) : QObject(parent) { SilenceLibrary(); }

JackClient::~JackClient() { disconnect(); }

bool JackClient::isCurrent(std::uint64_t serial) const {
  return relay_ != nullptr && relay_->serial == serial;
}

bool JackClient::isReady() const { return client_ != nullptr && !relay_->lost.load(); }

std::uint64_t JackClient::cycles() const {
  return relay_ != nullptr ? relay_->cycle.load() / 2 : 0;
}

void JackClient::markSilent() {
  if (relay_ == nullptr) return;
  silent_ = true;
  relay_->lost.store(true);
}

bool JackClient::connect() {
  if (client_ != nullptr) return isReady();
  jack_status_t status{};
  jack_client_t* client = jack_client_open(kClientName, JackNoStartServer, &status);
  if (client == nullptr) return false;
  client_ = client;
  relay_ = new Relay;
  relay_->owner.store(this);
  relay_->serial = ++serials_;
  relay_->client = client;
  silent_ = false;
  setCallbacks();
  if (jack_activate(client_) != 0) {
    jack_client_close(client_);
    client_ = nullptr;
    delete relay_;
    relay_ = nullptr;
    return false;
  }
  name_ = NameInGraph(client_);
  rate_ = static_cast<std::int32_t>(jack_get_sample_rate(client_));
  return true;
}

void JackClient::setCallbacks() {
  jack_set_process_callback(client_, &Relay::Process, relay_);
  jack_on_info_shutdown(client_, &Relay::Shutdown, relay_);
  jack_set_client_registration_callback(client_, &Relay::ClientRegistered, relay_);
  jack_set_port_registration_callback(client_, &Relay::PortRegistered, relay_);
  jack_set_port_connect_callback(client_, &Relay::PortConnected, relay_);
}

void JackClient::disconnect() {
  if (client_ == nullptr) return;
  relay_->owner.store(nullptr);
  if (silent_) {
    // Left to itself: its relay stays for whatever callback it may still make.
  } else {
    // A dead connection has no process thread left to stop; closing it frees what libjack holds.
    if (!relay_->lost.load()) jack_deactivate(client_);
    jack_client_close(client_);
    delete relay_;
  }
  relay_ = nullptr;
  client_ = nullptr;
  silent_ = false;
  name_.clear();
  rate_ = 0;
}

bool JackClient::attach(ProcessNode* node) {
  if (relay_ == nullptr) return false;
  for (auto& slot : relay_->nodes) {
    ProcessNode* empty = nullptr;
    if (slot.compare_exchange_strong(empty, node)) return true;
  }
  return false;
}

void JackClient::detach(ProcessNode* node) {
  if (relay_ == nullptr) return;
  bool found = false;
  for (auto& slot : relay_->nodes) {
    ProcessNode* expected = node;
    found = slot.compare_exchange_strong(expected, nullptr) || found;
  }
  if (!found) return;
  // A cycle that began before the slot was cleared may still be inside the node: wait for it to
  // end. One that begins after finds the slot empty.
  const std::uint64_t cycle = relay_->cycle.load();
  if (cycle % 2 == 0) return;
  const auto until = std::chrono::steady_clock::now() + kDetachWait;
  while (relay_->cycle.load() == cycle && !relay_->lost.load() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int JackClient::Relay::Process(jack_nframes_t frames, void* self) {
  auto* me = static_cast<Relay*>(self);
  me->cycle.fetch_add(1);
  CycleTimes cycle;
  float periodUs = 0;
  if (jack_get_cycle_times(me->client, &cycle.frame, &cycle.startUs, &cycle.nextUs, &periodUs) !=
      0) {
    cycle = CycleTimes{jack_last_frame_time(me->client), 0, 0};
  }
  for (auto& slot : me->nodes) {
    if (ProcessNode* node = slot.load()) node->process(frames, cycle);
  }
  me->cycle.fetch_add(1);
  return 0;
}

void JackClient::Relay::Shutdown(jack_status_t, const char*, void* self) {
  auto* me = static_cast<Relay*>(self);
  me->lost.store(true);
  JackClient* owner = me->owner.load();
  if (owner == nullptr) return;
  // Queued: the owner may have let go of this connection by the time it arrives.
  QMetaObject::invokeMethod(
      owner,
      [owner, serial = me->serial] {
        if (owner->isCurrent(serial)) emit owner->lost();
      },
      Qt::QueuedConnection);
}

void JackClient::Relay::postGraphChanged() {
  JackClient* client = owner.load();
  // One notice at a time: a client that comes registers several ports at once.
  if (client == nullptr || graphPending.exchange(true)) return;
  QMetaObject::invokeMethod(
      client,
      [client, serial = serial] {
        if (!client->isCurrent(serial)) return;
        client->relay_->graphPending.store(false);
        emit client->graphChanged();
      },
      Qt::QueuedConnection);
}

void JackClient::Relay::ClientRegistered(const char*, int, void* self) {
  static_cast<Relay*>(self)->postGraphChanged();
}

void JackClient::Relay::PortRegistered(jack_port_id_t, int, void* self) {
  static_cast<Relay*>(self)->postGraphChanged();
}

void JackClient::Relay::PortConnected(jack_port_id_t, jack_port_id_t, int, void* self) {
  static_cast<Relay*>(self)->postGraphChanged();
}

}  // namespace iqtone::audio::jack
