// The server's side on its own thread: the listening socket and the clients' sockets, cutting
// their input into lines and writing back the answers. See server.h.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <deque>
#include <map>

class QTcpSocket;

class RemoteSocketWorker : public QObject {
  Q_OBJECT

 public:
  // An answer waiting to be read by a client beyond this holds back its next command.
  static constexpr qint64 kMaxUnread = 1 << 20;
  // Program messages carried out per second, all clients together, and how many may come at
  // once after a pause. The generator's fill runs on the thread that carries them out: a
  // thread kept busy by a flood is woken late on a loaded machine, and the sound breaks. A
  // flood beyond this waits its turn on its own connection; nothing is dropped.
  static constexpr double kMessagesPerSecond = 10000;
  static constexpr double kBurst = 1000;
  // And the time the instrument's thread spends on them, as it measures it: each client at
  // most this share of that thread, with up to kWorkBurstNs at once after a pause. A message
  // is charged what it cost once answered; a client in debt waits until its share has paid it,
  // so lines that cost much (thousands of settings each) hold up only their sender.
  static constexpr double kWorkShare = 0.25;
  static constexpr double kWorkBurstNs = 5e6;

  RemoteSocketWorker(int maxClients, qsizetype maxLine);
  QTcpServer& Server() { return server_; }
  // A client that sends nothing and waits for no answer this long is closed (0: never). Set
  // before the worker moves to its thread.
  void SetIdleSeconds(int seconds);

  // The instrument's answer to the client's last line.
  void Answer(int client, const QByteArray& text, qint64 costNs);

 signals:
  void line(int client, const QByteArray& text);
  void overrun(int client);
  void closed(int client);
  void clientsChanged(int clients);

 private:
  struct Client {
    QTcpSocket* socket = nullptr;
    QByteArray pending;            // received, not yet a whole line
    bool busy = false;             // a line is with the instrument
    bool dropping = false;         // inside a line that was too long
    qint64 activeNs = 0;           // when it last sent something or was answered (sinceTurns_)
    double workNs = kWorkBurstNs;  // its share of the instrument's time left (< 0: in debt)
    qint64 refilledNs = 0;
  };
  void Accept();
  void Pump(int id);
  void Drop(int id);
  // Tells client id why in one line and closes it.
  void Close(int id, const QByteArray& why);
  void CloseIdle();
  // The client that has been idle longest, not counting one whose line is being carried out;
  // 0 when every client is busy.
  int LongestIdle() const;
  // Takes a turn for one of client id's messages; false (and id waits in line for the next
  // turn) when there is none for it now.
  bool TakeTurn(int id);
  // Whether client c (id) has paid for what its messages cost the instrument; false (and it is
  // looked at again once it has) while in debt.
  bool PaidUp(int id, Client& c);

  QTcpServer server_;
  int maxClients_;
  qsizetype maxLine_;
  int nextId_ = 1;
  std::map<int, Client> clients_;
  double turns_ = kBurst;
  QElapsedTimer sinceTurns_;
  qint64 lastTurnNs_ = 0;
  QTimer nextTurn_;
  QTimer idleCheck_;
  qint64 idleNs_ = 0;
  std::deque<int> waiting_;  // clients waiting for a turn, first come first
};
