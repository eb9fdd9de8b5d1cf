// The live corrector (iqtone-correct with a virtual device) run for the bench as a program of
// its own, its events read as they come (--json on its standard output). A child process rather
// than the corrector's loop on a thread of the bench: the corrector keeps its own sound-server
// connections, signal handling and event loop, and the bench and the program then correct in
// exactly one way; a fault in either leaves the other running.
//
// The child never outlives the bench: it is asked to end (SIGTERM, on which it removes its
// virtual device) when this object goes, and the kernel sends it the same signal when the bench
// dies without that (a crash, SIGKILL).
#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <memory>
#include <optional>

#include "measure/loopprofile.h"

class TCorrectorProcess : public QObject {
  Q_OBJECT

 public:
  enum class Direction { kTransmit, kReceive };
  enum class Phase { kIdle, kStarting, kRunning, kWaiting, kStopping };

  struct Request {
    iqtone::measure::CalibrationProfile profile;
    QString profileName;  // the file name it is known by, for the corrector's lines
    Direction direction = Direction::kTransmit;
    QString virtualName;
    QString card;  // the device name; "default" for the system's
  };

  // What the corrector has said so far in this run.
  struct State {
    Phase phase = Phase::kIdle;
    std::optional<double> latencyMs;
    QString device;                    // where other programs play into or record from
    std::uint64_t lostOrRepeated = 0;  // by the recorded side
    std::uint64_t dropped = 0;         // not taken by the played side
    std::uint64_t silence = 0;         // frames of silence played in gaps
    std::optional<double> driftPpm;
    int exitCode = 0;  // of the last run, once idle
  };

  explicit TCorrectorProcess(QObject* parent = nullptr);
  // Ends a run still going (SIGTERM, then waits a few seconds for it to remove its device).
  ~TCorrectorProcess() override;

  // The program: IQTONE_CORRECT_PROGRAM when set, else iqtone-correct beside the running
  // program (installed), in the build tree's correct/ folder beside the program's (a build),
  // or on PATH; empty when none is found.
  static QString FindProgram();
  // The command line a request runs (after the program's name), the profile read from
  // profilePath.
  static QStringList Arguments(const Request& r, const QString& profilePath);

  // Starts a run; the line that says why not otherwise (empty when started).
  QString Start(const Request& r);
  // Asks the run to end; ended() follows.
  void Stop();
  const State& Current() const { return state_; }
  bool Busy() const { return state_.phase != Phase::kIdle; }
  // The pid of the running corrector (0: none).
  qint64 Pid() const;

 signals:
  void stateChanged();
  // A line the corrector said: its start, each fault as it comes, its end.
  void said(const QString& line);
  // The run is over; line says why when it could not start or ended by itself.
  void ended(const QString& line);

 private:
  void ReadEvents();
  void TakeEvent(const QByteArray& json);
  void Finished(int exitCode, QProcess::ExitStatus status);
  void Failed(QProcess::ProcessError error);

  std::unique_ptr<QProcess> process_;
  std::unique_ptr<QTemporaryDir> dir_;  // the profile handed to the run
  QByteArray pending_;                  // of standard output, up to a whole line
  QString program_;
  State state_;
};
