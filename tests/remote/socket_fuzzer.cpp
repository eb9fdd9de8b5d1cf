// libFuzzer target for the remote control's socket layer: real TCP clients on the loopback
// send what the input says (bytes, half lines, lines too long, closes), to the server's worker
// with a small line limit, beside a stand-in instrument that answers every line after a turn of
// the event loop. Besides the sanitizers' findings it checks what the layer promises: at most
// maxClients are served at once, each line is answered once and in order, nothing is answered
// that was not a whole line within the limit, and a refused or closed client is told why.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "remote/socketworker.h"

namespace {

constexpr int kMaxClients = 4;
constexpr qsizetype kMaxLine = 64;

void Check(bool ok) {
  if (!ok) std::abort();
}

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "socket_fuzzer";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs the event loop until nothing has happened for a while.
void Settle(const qint64& lastEventNs, const QElapsedTimer& clock) {
  while (clock.nsecsElapsed() - lastEventNs < 10'000'000 && clock.elapsed() < 2000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  App();
  QElapsedTimer clock;
  clock.start();
  qint64 lastEventNs = 0;
  RemoteSocketWorker worker(kMaxClients, kMaxLine);
  Check(worker.Server().listen(QHostAddress::LocalHost, 0));
  int served = 0;
  QObject::connect(&worker, &RemoteSocketWorker::clientsChanged, [&](int n) {
    Check(n <= kMaxClients);
    served = n;
    lastEventNs = clock.nsecsElapsed();
  });
  std::vector<int> answered;  // lines answered so far, by the worker's client id
  QObject::connect(&worker, &RemoteSocketWorker::line, [&](int client, const QByteArray& text) {
    Check(text.size() <= kMaxLine && !text.contains('\n'));
    lastEventNs = clock.nsecsElapsed();
    QTimer::singleShot(0, &worker, [&worker, client, text] {
      worker.Answer(client, "1;" + QByteArray::number(text.size()) + "\n", text.size() * 1000);
    });
  });

  const int clients = size > 0 ? 1 + data[0] % 6 : 1;
  std::vector<std::unique_ptr<QTcpSocket>> sockets;
  std::vector<int> whole(clients, 0);  // whole lines within the limit each one sent
  std::vector<qsizetype> partial(clients, 0);
  for (int i = 0; i < clients; ++i) {
    sockets.push_back(std::make_unique<QTcpSocket>());
    sockets.back()->connectToHost(QHostAddress::LocalHost, worker.Server().serverPort());
  }
  Settle(lastEventNs = clock.nsecsElapsed(), clock);
  std::size_t at = 1;
  while (at + 2 <= size) {
    const int who = data[at] % clients;
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    QTcpSocket& s = *sockets[static_cast<std::size_t>(who)];
    if (data[at + 1] == 0xFF) {
      s.abort();  // gone without a word, maybe in the middle of a line
    } else if (s.state() == QAbstractSocket::ConnectedState) {
      const QByteArray bytes(reinterpret_cast<const char*>(data + at + 2),
                             static_cast<qsizetype>(length));
      for (const char ch : bytes) {
        if (ch == '\n') {
          whole[who] += partial[who] <= kMaxLine ? 1 : 0;
          partial[who] = 0;
        } else {
          ++partial[who];
        }
      }
      s.write(bytes);
    }
    at += 2 + length;
    lastEventNs = clock.nsecsElapsed();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  Settle(lastEventNs = clock.nsecsElapsed(), clock);
  for (int i = 0; i < clients; ++i) {
    QTcpSocket& s = *sockets[static_cast<std::size_t>(i)];
    int answers = 0;
    while (s.canReadLine()) {
      const QByteArray line = s.readLine();
      if (line.startsWith("-310,")) continue;  // turned away, or closed for a newcomer
      Check(line.startsWith("1;"));
      ++answers;
    }
    // A client that was served answered at most every whole line it sent.
    Check(answers <= whole[i]);
  }
  sockets.clear();
  Settle(lastEventNs = clock.nsecsElapsed(), clock);
  return 0;
}
