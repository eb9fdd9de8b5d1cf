// The generator and its measurements as a SCPI instrument: the command tree bound to the
// generator the test bench uses, and one session per client. Lives on the GUI thread beside the
// generator; the socket server hands it one line at a time per client and carries back the
// answers, so a client never reaches the generator except through here.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/generatorrig.h"
#include "remote/inputmeter.h"
#include "remote/meter.h"
#include "remote/scpi/session.h"
#include "remote/scpi/tree.h"

class InputSession;

class RemoteInstrument : public QObject {
  Q_OBJECT

 public:
  // How long a measurement waits for fresh frames before it says -230.
  static constexpr int kMeasureTimeoutMs = 5000;

  explicit RemoteInstrument(const GeneratorRig& rig, QObject* parent = nullptr);
  ~RemoteInstrument() override;

  // *IDN?'s answer.
  static QByteArray Identity();

  // A client's program message (without its newline): answered with answer(client, text,
  // true) once it has been carried out, text holding its answer lines (maybe none).
  void Message(int client, const QByteArray& line);
  // A line of the client's was longer than the input buffer and was dropped.
  void Overrun(int client);
  void Closed(int client);

  // The settings a client plays (taken from the bench start state at *RST).
  const iqtone::dsp::PreciseSettings& Settings() const { return settings_; }

 signals:
  void answer(int client, const QByteArray& text);

 private:
  void AddSourceCommands();
  void AddLayoutCommands();  // the rate and the sample format
  void AddOutputCommands();
  void AddMeasureCommands();
  void AddProfileCommands();  // the calibration profile applied to every tone
  void AddInputCommands();
  // A report on fresh frames of what is measured: the input while it is on, else the stream.
  std::optional<iqtone::measure::Report> FreshReport();
  // Plays s, taking the generator if a client has not yet.
  void Apply(const iqtone::dsp::PreciseSettings& s);
  void Reset();
  iqtone::scpi::Session& SessionOf(int client);
  void Done(int client);
  void ResumeWaiting();

  GeneratorRig rig_;
  iqtone::dsp::PreciseSettings settings_;
  // The calibration profile in settings_.correction, as the client named it, and its rate
  // (empty and 0: none).
  std::string profileFile_;
  std::int32_t profileRate_ = 0;
  RemoteMeter meter_;
  // What records the input (null when the output has no sound server to record from).
  InputSession* input_ = nullptr;
  std::unique_ptr<InputMeter> inputMeter_;
  std::uint64_t changesSeen_ = 0;
  iqtone::scpi::CommandTree tree_;
  std::map<int, std::unique_ptr<iqtone::scpi::Session>> sessions_;
  QTimer resume_;
};
