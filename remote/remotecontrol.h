// The program's remote control: its command-line options, the instrument and server started for
// the window or for the headless program, and the headless program itself.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>

#include "engine/generatorrig.h"

namespace CLI {
class App;
}
class RemoteInstrument;
class RemoteServer;

struct RemoteOptions {
  bool enabled = false;
  int port = 5025;
  std::string bind = "127.0.0.1";
  bool headless = false;
};

// --remote [PORT], --remote-bind ADDR and --headless.
void AddRemoteOptions(CLI::App& cli, RemoteOptions& options);
// The options' own rules (--headless needs --remote, the port's range, a valid address); an
// empty text when they hold.
std::string CheckRemoteOptions(const CLI::App& cli, RemoteOptions& options);

class RemoteControl : public QObject {
  Q_OBJECT

 public:
  RemoteControl(const GeneratorRig& rig, QObject* parent = nullptr);
  ~RemoteControl() override;

  // Opens the port and says where on standard error; false (said there too) when it cannot.
  bool Open(const RemoteOptions& options);
  // "Remote: 127.0.0.1:5025 (1 client)"
  QString StatusText() const;

 signals:
  void statusChanged(const QString& text);

 private:
  std::unique_ptr<RemoteInstrument> instrument_;
  std::unique_ptr<RemoteServer> server_;
};

// The generator and the remote control without a window, until SIGINT or SIGTERM; the exit
// status. device: the output device for this run (empty: the default).
int RunHeadless(int argc, char** argv, const RemoteOptions& options, const QString& device);
