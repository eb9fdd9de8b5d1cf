#include "remote/socketworker.h"

#include <QTcpSocket>
#include <algorithm>
#include <cmath>
#include <vector>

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

void RemoteSocketWorker::SetIdleSeconds(int seconds) {
  idleNs_ = static_cast<qint64>(seconds) * 1000000000;
  if (seconds <= 0) {
    idleCheck_.stop();
    return;
  }
  // Looked at a few times per timeout: a client is closed at most a quarter late.
  idleCheck_.setParent(this);
  idleCheck_.setInterval(std::max(50, seconds * 250));
  connect(&idleCheck_, &QTimer::timeout, this, &RemoteSocketWorker::CloseIdle,
          Qt::UniqueConnection);
  idleCheck_.start();
}

int RemoteSocketWorker::LongestIdle() const {
  int oldest = 0;
  qint64 since = 0;
  for (const auto& [id, c] : clients_) {
    if (c.busy) continue;
    if (oldest == 0 || c.activeNs < since) {
      oldest = id;
      since = c.activeNs;
    }
  }
  return oldest;
}

void RemoteSocketWorker::CloseIdle() {
  const qint64 now = sinceTurns_.nsecsElapsed();
  std::vector<int> idle;
  for (const auto& [id, c] : clients_) {
    if (!c.busy && now - c.activeNs >= idleNs_) idle.push_back(id);
  }
  for (int id : idle) {
    Close(id, QByteArrayLiteral("-310,\"System error;idle for ") +
                  QByteArray::number(idleNs_ / 1000000000) + QByteArrayLiteral(" s, closed\"\n"));
  }
}

void RemoteSocketWorker::Close(int id, const QByteArray& why) {
  const auto it = clients_.find(id);
  if (it == clients_.end()) return;
  QTcpSocket* socket = it->second.socket;
  // The socket is the client's no more: it goes once its last line is out.
  socket->disconnect(this);
  socket->setParent(nullptr);
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  socket->write(why);
  socket->disconnectFromHost();
  if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
  clients_.erase(it);
  std::erase(waiting_, id);
  emit closed(id);
  emit clientsChanged(static_cast<int>(clients_.size()));
}

bool RemoteSocketWorker::PaidUp(int id, Client& c) {
  const qint64 now = sinceTurns_.nsecsElapsed();
  c.workNs = std::min(kWorkBurstNs, c.workNs + (now - c.refilledNs) * kWorkShare);
  c.refilledNs = now;
  if (c.workNs > 0) return true;
  // Looked at again once the debt is paid.
  const int ms = static_cast<int>(std::ceil(-c.workNs * 1e-6 / kWorkShare));
  QTimer::singleShot(std::max(1, ms), this, [this, id] { Pump(id); });
  return false;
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
    // Every slot held: the newcomer takes the one of the client idle longest (a crashed
    // script, a forgotten notebook), which is told why.
    if (static_cast<int>(clients_.size()) >= maxClients_) {
      if (const int oldest = LongestIdle(); oldest != 0) {
        Close(oldest, QByteArrayLiteral(
                          "-310,\"System error;closed for a new client: every slot was taken and "
                          "this one was idle longest\"\n"));
      }
    }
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
    clients_[id].activeNs = sinceTurns_.nsecsElapsed();
    clients_[id].refilledNs = clients_[id].activeNs;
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
  if (c.socket->bytesAvailable() > 0) c.activeNs = sinceTurns_.nsecsElapsed();
  while (!c.busy && c.socket->bytesToWrite() < kMaxUnread) {
    if (c.pending.size() <= maxLine_) c.pending += c.socket->read(maxLine_ + 1 - c.pending.size());
    const qsizetype end = c.pending.indexOf('\n');
    if (end < 0) {
      if (c.pending.size() <= maxLine_) return;  // wait for the rest of the line
      c.pending.clear();                         // too long: dropped up to its end
      c.dropping = true;
      continue;
    }
    if (!c.dropping && (!PaidUp(id, c) || !TakeTurn(id))) return;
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

void RemoteSocketWorker::Answer(int client, const QByteArray& text, qint64 costNs) {
  const auto it = clients_.find(client);
  if (it == clients_.end()) return;
  it->second.workNs -= static_cast<double>(costNs);
  it->second.busy = false;
  it->second.activeNs = sinceTurns_.nsecsElapsed();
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
