/*
 * Wires a socket worker to the instrument and runs it on a thread of its own. Signals carry all
 * traffic between the two; direct calls to the worker happen only before the thread starts or
 * after it is known not to run.
 */
#include "remote/server.h"

#include "remote/instrument.h"
#include "remote/socketworker.h"

RemoteServer::RemoteServer(RemoteInstrument* instrument, QObject* parent) : QObject(parent) {
  // Created without a parent, because Qt refuses to move an object that has one to another thread.
  worker_ = new RemoteSocketWorker(kMaxClients, kMaxLine);
  connect(worker_, &RemoteSocketWorker::line, instrument, &RemoteInstrument::Message);
  connect(worker_, &RemoteSocketWorker::overrun, instrument, &RemoteInstrument::Overrun);
  connect(worker_, &RemoteSocketWorker::closed, instrument, &RemoteInstrument::Closed);
  connect(instrument, &RemoteInstrument::answer, worker_, &RemoteSocketWorker::Answer);
  connect(worker_, &RemoteSocketWorker::clientsChanged, this, [this](int n) {
    clients_ = n;
    emit clientsChanged(n);
  });
}

RemoteServer::~RemoteServer() {
  if (thread_.isRunning()) {
    // The sockets belong to the server's thread and are closed there: a thread that ends
    // deletes what was left to it to delete.
    worker_->deleteLater();
    thread_.quit();
    thread_.wait();
  } else {
    delete worker_;
  }
}

void RemoteServer::SetIdleSeconds(int seconds) { worker_->SetIdleSeconds(seconds); }

bool RemoteServer::Listen(const QHostAddress& address, quint16 port) {
  // Listening starts before the move, so failure can be returned directly and leaves the worker on
  // this thread.
  if (!worker_->Server().listen(address, port)) {
    error_ = worker_->Server().errorString();
    return false;
  }
  const QHostAddress bound = worker_->Server().serverAddress();
  const QString host = bound.protocol() == QAbstractSocket::IPv6Protocol
                           ? QStringLiteral("[%1]").arg(bound.toString())
                           : bound.toString();
  // Uses the port actually bound, so port 0 shows the one chosen.
  address_ = QStringLiteral("%1:%2").arg(host).arg(worker_->Server().serverPort());
  worker_->moveToThread(&thread_);
  thread_.setObjectName(QStringLiteral("remote"));
  thread_.start();
  return true;
}
