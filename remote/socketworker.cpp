#include "remote/socketworker.h"

#include <QTcpSocket>
#include <algorithm>
#include <cmath>

RemoteSocketWorker::RemoteSocketWorker(int maxClients, qsizetype maxLine)
    : server_(this), maxClients_(maxClients), maxLine_(maxLine) {
  server_.setMaxPendingConnections(maxClients + 1);
  connect(&server_, &QTcpServer::newConnection, this, &RemoteSocketWorker::Accept);
  sinceTurns_.start();
  nextTurn_.setSingleShot(true);
  nextTurn_.setParent(this);
  connect(&nextTurn_, &QTimer::timeout, this, [this] {
    const std::deque<int> waiting = waiting_;
    for (int id : waiting) Pump(id);
  });
}

bool RemoteSocketWorker::TakeTurn(int id) {
  const qint64 now = sinceTurns_.nsecsElapsed();
  turns_ = std::min(kBurst, turns_ + (now - lastTurnNs_) * 1e-9 * kMessagesPerSecond);
  lastTurnNs_ = now;
  // Turns go to the clients that waited for one first, in the order they came, so a client
  // that floods takes no more than its share.
  const bool first = waiting_.empty() || waiting_.front() == id;
  if (first && turns_ >= 1) {
    turns_ -= 1;
    if (!waiting_.empty()) waiting_.pop_front();
    return true;
  }
  if (std::find(waiting_.begin(), waiting_.end(), id) == waiting_.end()) waiting_.push_back(id);
  if (!nextTurn_.isActive()) {
    const double wait = std::max(0.0, 1 - turns_) * 1e3 / kMessagesPerSecond;
    nextTurn_.start(static_cast<int>(std::ceil(wait)));
  }
  return false;
}

void RemoteSocketWorker::Accept() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    if (static_cast<int>(clients_.size()) >= maxClients_) {
      socket->write(QByteArrayLiteral("-310,\"System error;at most ") +
                    QByteArray::number(maxClients_) + QByteArrayLiteral(" clients\"\n"));
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      socket->disconnectFromHost();
      continue;
    }
    const int id = nextId_++;
    // Qt reads no more than this ahead, so a client that sends faster than it is served is
    // held back by its own connection.
    socket->setReadBufferSize(maxLine_ + 1);
    socket->setParent(this);
    clients_[id].socket = socket;
    connect(socket, &QTcpSocket::readyRead, this, [this, id] { Pump(id); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, id] { Pump(id); });
    connect(socket, &QTcpSocket::disconnected, this, [this, id] { Drop(id); });
    emit clientsChanged(static_cast<int>(clients_.size()));
  }
}

void RemoteSocketWorker::Pump(int id) {
  const auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& c = it->second;
  while (!c.busy && c.socket->bytesToWrite() < kMaxUnread) {
    if (c.pending.size() <= maxLine_) c.pending += c.socket->read(maxLine_ + 1 - c.pending.size());
    const qsizetype end = c.pending.indexOf('\n');
    if (end < 0) {
      if (c.pending.size() <= maxLine_) return;  // wait for the rest of the line
      c.pending.clear();                         // too long: dropped up to its end
      c.dropping = true;
      continue;
    }
    if (!c.dropping && !TakeTurn(id)) return;
    QByteArray text = c.pending.left(end);
    c.pending.remove(0, end + 1);
    if (std::exchange(c.dropping, false)) {
      emit overrun(id);
      continue;
    }
    c.busy = true;
    emit line(id, text);
  }
}

void RemoteSocketWorker::Answer(int client, const QByteArray& text) {
  const auto it = clients_.find(client);
  if (it == clients_.end()) return;
  it->second.busy = false;
  if (!text.isEmpty()) it->second.socket->write(text);
  Pump(client);
}

void RemoteSocketWorker::Drop(int id) {
  const auto it = clients_.find(id);
  if (it == clients_.end()) return;
  // A half line left by a closed connection is not a command.
  it->second.socket->deleteLater();
  clients_.erase(it);
  std::erase(waiting_, id);
  emit closed(id);
  emit clientsChanged(static_cast<int>(clients_.size()));
}
