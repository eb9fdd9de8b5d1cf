/*
 * Ties one libpulse stream to the life of its connection. When the connection turns ready or
 * earlier streams have settled, the derived stream is asked to make its own; when the server
 * proves unreachable, it is told of the loss. readyContext() and cork() expect the caller to hold
 * the main loop's lock, while flush() takes it itself.
 */
#include "audio/pulse/pulsestreambase.h"

PulseStreamBase::PulseStreamBase(std::shared_ptr<PulseConnection> connection)
    : connection_(connection ? std::move(connection) : std::make_shared<PulseConnection>()),
      listener_(std::make_unique<QObject>()) {
  QObject::connect(connection_.get(), &PulseConnection::changed, listener_.get(),
                   [this] { onConnectionChanged(); });
  // Unlike the signal above, this one reaches startStream() without a look at open_, so each
  // derived stream has to check for itself that it is open and has no stream yet.
  QObject::connect(connection_.get(), &PulseConnection::streamsSettled, listener_.get(),
                   [this] { startStream(); });
}

bool PulseStreamBase::serverUnreachable() {
  if (connection_->state() != PulseConnection::State::Unreachable) return false;
  connection_->reconnect();
  return true;
}

bool PulseStreamBase::mayMakeStream(iqtone::audio::Direction direction) const {
  const bool devicesKnown = direction == iqtone::audio::Direction::kInput
                                ? connection_->sourcesKnown()
                                : connection_->sinksKnown();
  return connection_->state() == PulseConnection::State::Ready && devicesKnown &&
         connection_->streamsSettling() == 0;
}

pa_context* PulseStreamBase::readyContext() const {
  pa_context* context = connection_->context();
  if (context == nullptr || pa_context_get_state(context) != PA_CONTEXT_READY) return nullptr;
  return context;
}

void PulseStreamBase::cork(bool on) {
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  // Giving up the reference does not cancel the request: it still goes to the server, and nobody
  // waits for the answer.
  if (pa_operation* op = pa_stream_cork(stream_, on ? 1 : 0, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
}

void PulseStreamBase::flush() {
  if (!open_) return;
  connection_->lock();
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
  }
  connection_->unlock();
}

void PulseStreamBase::onConnectionChanged() {
  if (!open_) return;
  switch (connection_->state()) {
    case PulseConnection::State::Ready:
      startStream();  // an open made while connecting gets its stream now
      break;
    case PulseConnection::State::Unreachable:
      serverLost();
      break;
    // While a connection is still being made, an open stream stays open and simply waits for one
    // of the two states above.
    default:
      break;
  }
}
