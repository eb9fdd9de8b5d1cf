// One connection to the PulseAudio server (or PipeWire's PulseAudio service) on libpulse's
// threaded main loop: the context, whether the server can be reached, and its output and input
// devices.
//
// Connecting never blocks the caller: the context connects in the background and the GUI thread
// hears of every change through changed(). A lost server is not chased inside libpulse (no
// autospawn, no "wait for the daemon" flag, which would retry on its own); reconnect() makes one
// new attempt, and whoever wants the server back calls it at the pace it chooses.
//
// Locking: everything below that touches libpulse happens under the main loop's lock, which the
// main loop's thread holds while it runs callbacks and drops while it waits. GUI-side calls take
// it for a few microseconds and never wait for the server while holding it.
#pragma once

#include <pulse/pulseaudio.h>

#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>

#include "audio/guiwakeup.h"
#include "audio/stream.h"

class PulseConnection : public QObject {
  Q_OBJECT

 public:
  enum class State { Connecting, Ready, Unreachable };
  // An output device of the server: its name, which identifies it, and the description people
  // see in mixers.
  struct Sink {
    QString name;
    QString description;
    std::uint32_t rate = 0;  // the rate the server runs it at
    bool operator==(const Sink&) const = default;
  };
  // An input device of the server. Every output device has one that records what it plays, its
  // monitor ("<sink>.monitor").
  struct Source {
    QString name;
    QString description;
    bool monitor = false;
    std::uint32_t rate = 0;  // the rate the server runs it at
    bool operator==(const Source&) const = default;
  };

  // Starts the main loop's thread and the first connection attempt.
  explicit PulseConnection(QObject* parent = nullptr);
  ~PulseConnection() override;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  State state() const { return state_.load(std::memory_order_acquire); }
  // The server answered at least once since this object was made.
  bool everReady() const { return everReady_.load(std::memory_order_acquire); }
  // The server's output devices as last reported, in the server's order; empty until known.
  QList<Sink> sinks() const;
  // True once the list of the current connection has arrived.
  bool sinksKnown() const;
  // The name of the device that given names or describes (names first); empty when none is.
  QString findSink(const QString& given) const;
  // Whether findSink finds it (an empty name is the default: always true).
  bool hasSink(const QString& given) const;
  // The same for the input devices.
  QList<Source> sources() const;
  bool sourcesKnown() const;
  QString findSource(const QString& given) const;
  // Starts a new attempt when the server could not be reached; otherwise does nothing.
  void reconnect();
  // Runs the event loop until the state is settled (ready with its device lists, or unreachable)
  // or timeoutMs have passed; for command-line use, never on the playback path.
  bool waitSettled(int timeoutMs);

  // For the playback device: the main loop, and the context of the current attempt. Use the
  // context only under the lock.
  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_context* context() const { return context_; }
  void lock() const;
  void unlock() const;

  // A playback stream closed before the server answered its creation: libpulse cannot delete it
  // yet, so it is deleted once it is ready and let go once ended (under the lock, for a stream
  // of the current context). Until then the server is still busy with it, and a device creates
  // no new stream: a burst of quick opens and closes then leaves one or two streams for the
  // server to make, not one for each (pipewire-pulse takes tens of milliseconds per stream and
  // falls seconds behind). streamsSettled() tells when the last of them is gone.
  void deleteWhenReady(pa_stream* stream);
  // Lets go of a stream of ours with its callbacks already unset, whatever its state: one the
  // server is still making goes to deleteWhenReady, a ready one is disconnected. Under the lock.
  void letGo(pa_stream* stream);
  // Under the lock: a new stream of ours on context, named mediaName, with the properties
  // desktop mixers show; null when libpulse will not make it. Its role is "production" (sound
  // made for a production or measuring tool), which no stock policy module corks or ducks, as it
  // does "music" and "video" when a call comes in: a measurement must not be cut or lowered
  // behind the user's back.
  static pa_stream* NewStream(pa_context* context, const char* mediaName,
                              const pa_sample_spec& sample);
  // The server's description of a stream's samples.
  static pa_sample_spec SampleSpecOf(const iqtone::audio::StreamFormat& format);
  int streamsSettling() const { return settling_.load(std::memory_order_acquire); }

 signals:
  // The state or the device list changed (delivered on the thread that owns this object).
  void changed();
  // No stream is waiting for deleteWhenReady any more (delivered like changed()).
  void streamsSettled();

 private:
  static void ContextState(pa_context* c, void* self);
  static void SettlingState(pa_stream* s, void* self);
  static void SinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* self);
  static void SourceInfo(pa_context* c, const pa_source_info* info, int eol, void* self);
  static void Subscription(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                           void* self);
  void connectContext();
  void dropContext();
  void requestSinks();
  void requestSources();
  void notify();
  void settled();
  // The owner's thread: emits what the main loop's thread left pending.
  void deliver();

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;  // under the lock
  std::atomic<State> state_{State::Connecting};
  std::atomic<bool> everReady_{false};
  std::atomic<int> settling_{0};  // changed under the lock
  // Under the lock.
  QList<Sink> sinks_;
  QList<Sink> incoming_;
  bool sinksKnown_ = false;
  QList<Source> sources_;
  QList<Source> incomingSources_;
  bool sourcesKnown_ = false;
  // Signals wait here for the owner's thread, woken through an eventfd: a plain flag the thread
  // checker can follow, where a queued Qt call from libpulse's thread hands over under Qt's own
  // lock, which it cannot see.
  GuiWakeup wakeup_;
  std::atomic<bool> changedPending_{false};
  std::atomic<bool> settledPending_{false};
};
