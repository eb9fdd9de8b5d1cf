// The socket that carries SCPI: a TCP server on its own thread, so that no client (one that
// sends a line without end, stops reading its answers, or floods commands) can hold up the
// window or the sound. Each client's lines go to the instrument one at a time: the next is read
// only when the last has been answered, and only while the client takes its answers, so a
// flooding client slows itself alone. A line longer than kMaxLine is dropped (the client's
// error queue says -363), and at most kMaxClients are served at once: a client that stays
// silent is closed after a while, and a newcomer that finds every slot held takes the one of
// the client idle longest.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QThread>

class RemoteInstrument;
class RemoteSocketWorker;

class RemoteServer : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxClients = 4;
  static constexpr qsizetype kMaxLine = 64 * 1024;
  static constexpr quint16 kDefaultPort = 5025;
  // A client silent this long is closed (--remote-idle); a new client that finds every slot
  // held takes the one idle longest in any case.
  static constexpr int kDefaultIdleSeconds = 300;

  explicit RemoteServer(RemoteInstrument* instrument, QObject* parent = nullptr);
  ~RemoteServer() override;

  // Before Listen: how long a client may stay silent (0: for ever).
  void SetIdleSeconds(int seconds);
  // Listens on address:port (port 0: any free one); false with error() set on failure.
  bool Listen(const QHostAddress& address, quint16 port);
  QString error() const { return error_; }
  // "127.0.0.1:5025"
  QString Address() const { return address_; }
  int Clients() const { return clients_; }

 signals:
  void clientsChanged(int clients);

 private:
  QThread thread_;
  RemoteSocketWorker* worker_ = nullptr;
  QString error_;
  QString address_;
  int clients_ = 0;
};
