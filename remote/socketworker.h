// The server's side on its own thread: the listening socket and the clients' sockets, cutting
// their input into lines and writing back the answers. See server.h.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <map>

class QTcpSocket;

class RemoteSocketWorker : public QObject {
  Q_OBJECT

 public:
  // An answer waiting to be read by a client beyond this holds back its next command.
  static constexpr qint64 kMaxUnread = 1 << 20;

  RemoteSocketWorker(int maxClients, qsizetype maxLine);
  QTcpServer& Server() { return server_; }

  // The instrument's answer to the client's last line.
  void Answer(int client, const QByteArray& text);

 signals:
  void line(int client, const QByteArray& text);
  void overrun(int client);
  void closed(int client);
  void clientsChanged(int clients);

 private:
  struct Client {
    QTcpSocket* socket = nullptr;
    QByteArray pending;     // received, not yet a whole line
    bool busy = false;      // a line is with the instrument
    bool dropping = false;  // inside a line that was too long
  };
  void Accept();
  void Pump(int id);
  void Drop(int id);

  QTcpServer server_;
  int maxClients_;
  qsizetype maxLine_;
  int nextId_ = 1;
  std::map<int, Client> clients_;
};
