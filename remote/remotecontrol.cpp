/*
 * Defines the remote control's options, checks them after parsing, and ties the instrument to the
 * server that carries clients' lines to it. CheckRemoteOptions runs between parsing and Open,
 * since it sets enabled and holds the limits Open relies on. Once open, each change in the
 * clients, like the opening itself, sends out a fresh status text.
 */
#include "remote/remotecontrol.h"

#include <CLI/CLI.hpp>
#include <QHostAddress>
#include <cstdio>

#include "cli/commandline.h"
#include "remote/instrument.h"
#include "remote/server.h"

// The port may be left out after --remote, which then takes the default.
void AddRemoteOptions(CLI::App& cli, RemoteOptions& options) {
  cli.add_option("--remote", options.port,
                 "serve SCPI remote control on this TCP port (default 5025) of 127.0.0.1")
      ->expected(0, 1)
      ->default_val(RemoteServer::kDefaultPort)
      ->check(iqtone::cli::wholeRange(0, 65535));
  cli.add_option("--remote-bind", options.bind,
                 "listen for remote control on this address instead of 127.0.0.1 (other "
                 "machines can then control the generator; there is no authentication)");
  cli.add_option("--remote-idle", options.idleSeconds,
                 "close a remote client that sends nothing for this many seconds (default 300; "
                 "0: never); a new client that finds all 4 places taken takes the one idle "
                 "longest in any case")
      ->type_name("SECONDS")
      ->check(iqtone::cli::wholeRange(0, 86400, "s"));
  cli.add_flag("--headless", options.headless,
               "run the generator and the remote control without a window (needs --remote); "
               "Ctrl-C or SIGTERM ends it");
}

// Returns the first rule broken, so the order decides which message the user sees. Needs a parsed
// cli, because enabled comes from whether --remote was given and not from the port, which has a
// value either way.
std::string CheckRemoteOptions(const CLI::App& cli, RemoteOptions& options) {
  options.enabled = cli.count("--remote") > 0;
  if (options.headless && !options.enabled) return "--headless needs --remote";
  if (cli.count("--remote-bind") > 0 && !options.enabled) return "--remote-bind needs --remote";
  if (cli.count("--remote-idle") > 0 && !options.enabled) return "--remote-idle needs --remote";
  if (options.port < 0 || options.port > 65535) {
    return "--remote takes 0 to 65535, not " + std::to_string(options.port);
  }
  // An empty port once meant port 0, any free one.
  for (const std::string& given : cli.get_option("--remote")->results()) {
    if (given.empty()) {
      return "--remote takes a whole number from 0 to 65535, not ''; 0 is any free port";
    }
  }
  if (options.idleSeconds < 0 || options.idleSeconds > 86400) {
    return "--remote-idle takes 0 to 86400 s, not " + std::to_string(options.idleSeconds);
  }
  // Only a literal address parses here; a host name such as localhost gives a null address and is
  // refused, as no lookup is made.
  if (QHostAddress(QString::fromStdString(options.bind)).isNull()) {
    return "--remote-bind takes an IP address, not '" + options.bind + "'";
  }
  return {};
}

// The instrument is made first because the server keeps working with a plain pointer to it, which
// this object must keep valid.
RemoteControl::RemoteControl(const GeneratorRig& rig, QObject* parent)
    : QObject(parent), instrument_(std::make_unique<RemoteInstrument>(rig)) {
  server_ = std::make_unique<RemoteServer>(instrument_.get());
  connect(server_.get(), &RemoteServer::clientsChanged, this,
          [this] { emit statusChanged(StatusText()); });
}

RemoteControl::~RemoteControl() {
  // The server goes first: no line reaches the instrument after it.
  server_.reset();
  instrument_.reset();
}

// On failure nothing is emitted and the caller decides whether to go on; the headless program ends
// with status 1.
bool RemoteControl::Open(const RemoteOptions& options) {
  const QHostAddress address(QString::fromStdString(options.bind));
  server_->SetIdleSeconds(options.idleSeconds);
  // The cast relies on the range checked earlier: 65536 would wrap to 0 and ask for any free port.
  if (!server_->Listen(address, static_cast<quint16>(options.port))) {
    std::fprintf(stderr, "iqtone: cannot serve remote control on %s port %d: %s\n",
                 options.bind.c_str(), options.port, server_->error().toLocal8Bit().constData());
    return false;
  }
  const QByteArray where = server_->Address().toLocal8Bit();
  std::fprintf(stderr, "iqtone: remote control (SCPI) on %s\n", where.constData());
  if (!address.isLoopback()) {
    std::fprintf(stderr,
                 "iqtone: remote control is open to other machines on %s, without "
                 "authentication\n",
                 where.constData());
  }
  std::fflush(stderr);
  // Announces the state with no client yet, as later texts come only when the clients change.
  emit statusChanged(StatusText());
  return true;
}

// Only a count of exactly one drops the plural, so no clients reads "0 clients".
QString RemoteControl::StatusText() const {
  const int n = server_->Clients();
  return QStringLiteral("Remote: %1 (%2 client%3)")
      .arg(server_->Address())
      .arg(n)
      .arg(n == 1 ? QString() : QStringLiteral("s"));
}
