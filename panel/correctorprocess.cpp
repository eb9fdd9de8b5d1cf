/*
 * Runs one corrector child at a time and turns what it prints into a phase, counters and signals.
 * Start writes the profile into a temporary folder, launches the program on it and returns at
 * once; the rest arrives through the QProcess signals. Standard output gathers in pending_, is cut
 * into lines, and each JSON event updates state_. A launched run closes in Finished, or in Failed
 * if it never came up: both set the phase idle, give up the process and the folder, and only then
 * emit ended().
 */
#include "panel/correctorprocess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include "fileio/output.h"

namespace {

// Shared by Stop, which waits on a timer, and the destructor, which blocks for it and then up to
// one second more after a kill.
constexpr int kStopWaitMs = 5000;
const QString kProgram = QStringLiteral("iqtone-correct");

// A folder usually carries the execute bit too, so isFile() is what keeps one from passing as a
// program.
bool Runnable(const QString& path) {
  const QFileInfo f(path);
  return f.isFile() && f.isExecutable();
}

// The last line of what the program wrote on standard error, without its name: the one line a
// refusal is.
QString LastLine(const QByteArray& text) {
  // Trimming first matters: the text normally ends in a newline, and splitting that would give an
  // empty last line. "a\niqtone-correct: no card\n" comes out as "no card".
  const QList<QByteArray> lines = text.trimmed().split('\n');
  QString line = QString::fromLocal8Bit(lines.isEmpty() ? QByteArray() : lines.back()).trimmed();
  const QString prefix = kProgram + QStringLiteral(": ");
  if (line.startsWith(prefix)) line = line.mid(prefix.size());
  return line;
}

}  // namespace

TCorrectorProcess::TCorrectorProcess(QObject* parent) : QObject(parent) {}

TCorrectorProcess::~TCorrectorProcess() {
  if (!process_ || process_->state() == QProcess::NotRunning) return;
  // Waiting below would otherwise deliver finished() to Finished, which releases process_ and
  // emits signals while this object is being destroyed.
  process_->disconnect(this);
  process_->terminate();
  if (!process_->waitForFinished(kStopWaitMs)) {
    // Whatever it left is swept by the next corrector that starts.
    process_->kill();
    process_->waitForFinished(1000);
  }
}

QString TCorrectorProcess::FindProgram() {
  // A variable that is set decides alone: when it names nothing runnable the result is empty, with
  // no fall back to the other places, and Start words its refusal by that.
  if (qEnvironmentVariableIsSet("IQTONE_CORRECT_PROGRAM")) {
    const QString given = qEnvironmentVariable("IQTONE_CORRECT_PROGRAM");
    return Runnable(given) ? given : QString();
  }
  const QString here = QCoreApplication::applicationDirPath();
  for (const QString& candidate : {QDir(here).filePath(kProgram),
                                   QDir(here).filePath(QStringLiteral("../correct/") + kProgram)}) {
    if (Runnable(candidate)) return QDir::cleanPath(candidate);
  }
  return QStandardPaths::findExecutable(kProgram);
}

QStringList TCorrectorProcess::Arguments(const Request& r, const QString& profilePath) {
  const bool tx = r.direction == Direction::kTransmit;
  // NAME=value throughout: a name the user typed that begins with '-' stays a name.
  return {QStringLiteral("--profile=") + profilePath,
          tx ? QStringLiteral("--direction=tx") : QStringLiteral("--direction=rx"),
          QStringLiteral("--virtual=") + r.virtualName,
          (tx ? QStringLiteral("--output=") : QStringLiteral("--input=")) +
              (r.card.isEmpty() ? QStringLiteral("default") : r.card),
          QStringLiteral("--json")};
}

QString TCorrectorProcess::Start(const Request& r) {
  // Every refusal in this method is returned before the phase leaves kIdle, so the caller gets the
  // reason as the result and no ended() follows.
  if (Busy()) return QStringLiteral("The corrector is running already: Stop it first");
  program_ = FindProgram();
  if (program_.isEmpty() && qEnvironmentVariableIsSet("IQTONE_CORRECT_PROGRAM")) {
    return QStringLiteral(
               "IQTONE_CORRECT_PROGRAM names %1, which is no program: set it to "
               "iqtone-correct, or unset it")
        .arg(qEnvironmentVariable("IQTONE_CORRECT_PROGRAM"));
  }
  if (program_.isEmpty()) {
    return QStringLiteral(
        "iqtone-correct was not found beside this program nor on PATH: install it with iqtone, "
        "or set IQTONE_CORRECT_PROGRAM to it");
  }
  // The profile in use as the bench holds it, whether or not a file of it is kept.
  dir_ = std::make_unique<QTemporaryDir>();
  if (!dir_->isValid()) {
    return QStringLiteral("Cannot make a temporary folder for the profile: %1")
        .arg(dir_->errorString());
  }
  // Only the last part of the name is kept, so the file lands inside the temporary folder.
  // "cards/usb" gives "usb.json"; an empty name, or one starting with a dot such as "..", gives
  // "profile.json".
  QString name = QFileInfo(r.profileName).fileName();
  if (name.isEmpty() || name.startsWith(QLatin1Char('.'))) name = QStringLiteral("profile");
  if (!name.endsWith(QStringLiteral(".json"))) name += QStringLiteral(".json");
  const QString path = dir_->filePath(name);
  const std::string error = iqtone::fileio::WriteAll(
      {{QFile::encodeName(path).toStdString(), iqtone::measure::ProfileToJson(r.profile)}});
  if (!error.empty()) return QString::fromLocal8Bit(error.c_str());

  // Counts and latency of the previous run are dropped here, and Busy() is true from the next line
  // until Finished or Failed.
  state_ = State();
  state_.phase = Phase::kStarting;
  // A run that ended in mid-line leaves its tail here, which would spoil the first event of this
  // one.
  pending_.clear();
  process_ = std::make_unique<QProcess>();
  process_->setProgram(program_);
  process_->setArguments(Arguments(r, path));
  // Taken before the fork, so that the child can compare it with the parent it finds.
  const pid_t parent = ::getpid();
  process_->setChildProcessModifier([parent] {
    // The bench's death, however it comes, ends the corrector as Stop would.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal is only sent for a parent that dies after prctl. If the bench died between
    // the fork and that call, the child already has another parent and must leave by itself.
    if (::getppid() != parent) ::_exit(1);
  });
  // Connected before start() so that no output or early failure goes unheard. Standard error is
  // not read as it comes; it stays in the process until Finished wants its last line.
  connect(process_.get(), &QProcess::readyReadStandardOutput, this, &TCorrectorProcess::ReadEvents);
  connect(process_.get(), &QProcess::finished, this, &TCorrectorProcess::Finished);
  connect(process_.get(), &QProcess::errorOccurred, this, &TCorrectorProcess::Failed);
  process_->start(QIODevice::ReadOnly);
  emit stateChanged();
  return {};
}

void TCorrectorProcess::Stop() {
  if (!process_ || process_->state() == QProcess::NotRunning) return;
  state_.phase = Phase::kStopping;
  emit stateChanged();
  process_->terminate();
  // One that does not end in time is killed; its device is swept by the next start.
  QPointer<QProcess> p = process_.get();
  // The pointer is to this run's process alone. If it has ended and a new run was started within
  // the wait, the timer finds the old one gone or not running and leaves the new one be.
  QTimer::singleShot(kStopWaitMs, this, [p] {
    if (p && p->state() != QProcess::NotRunning) p->kill();
  });
}

qint64 TCorrectorProcess::Pid() const {
  return process_ && process_->state() != QProcess::NotRunning ? process_->processId() : 0;
}

void TCorrectorProcess::ReadEvents() {
  // Output comes in arbitrary pieces: '{"event":"dr' waits here until 'ift"}' and its newline
  // arrive, and one read may also hold several events.
  pending_ += process_->readAllStandardOutput();
  qsizetype end;
  while ((end = pending_.indexOf('\n')) >= 0) {
    const QByteArray line = pending_.left(end);
    pending_.remove(0, end + 1);
    TakeEvent(line);
  }
}

void TCorrectorProcess::TakeEvent(const QByteArray& json) {
  // A line that is not a JSON object parses to an empty one, has no event name and is ignored.
  const QJsonObject e = QJsonDocument::fromJson(json).object();
  const QString event = e.value(QStringLiteral("event")).toString();
  if (event.isEmpty()) return;
  const auto count = [&e](const char* key) {
    // JSON numbers are read as doubles, exact for whole counts up to 2^53; a missing key counts as
    // 0.
    return static_cast<std::uint64_t>(e.value(QLatin1String(key)).toDouble());
  };
  if (event == QLatin1String("started")) {
    state_.phase = Phase::kRunning;
    state_.latencyMs = e.value(QStringLiteral("latency_ms")).toDouble();
    state_.device = e.value(QStringLiteral("virtual_device")).toString();
  } else if (event == QLatin1String("resumed")) {
    state_.phase = Phase::kRunning;
  } else if (event == QLatin1String("stopped")) {
    state_.phase = Phase::kWaiting;
  } else if (event == QLatin1String("lost")) {
    // The event carries the total so far, so it replaces the count rather than adding to it.
    state_.lostOrRepeated = count("total");
  } else if (event == QLatin1String("dropped")) {
    state_.dropped = count("total");
  } else if (event == QLatin1String("gap")) {
    state_.silence = count("total");
  } else if (event == QLatin1String("drift")) {
    state_.driftPpm = e.value(QStringLiteral("drift_ppm")).toDouble();
  } else if (event == QLatin1String("ended")) {
    // The closing totals come under keys of their own and overwrite the running ones.
    state_.lostOrRepeated = count("input_lost_or_repeated");
    state_.dropped = count("dropped");
    state_.silence = count("silence_frames");
  }
  const QString line = e.value(QStringLiteral("line")).toString();
  if (!line.isEmpty()) emit said(line);
  emit stateChanged();
}

void TCorrectorProcess::Finished(int exitCode, QProcess::ExitStatus status) {
  // Takes in what was still unread, so that the final totals and lines are handled before the
  // phase turns idle.
  ReadEvents();
  QString line;
  if (status == QProcess::CrashExit && state_.phase == Phase::kStopping) {
    line = QStringLiteral(
        "iqtone-correct did not end in time and was killed: its virtual device stays until the "
        "next Start removes it");
  } else if (status == QProcess::CrashExit) {
    line = QStringLiteral(
        "iqtone-correct ended unexpectedly: Start it again (which removes the virtual device it "
        "left)");
  } else if (exitCode != 0) {
    line = LastLine(process_->readAllStandardError());
    if (line.isEmpty()) line = QStringLiteral("iqtone-correct ended with status %1").arg(exitCode);
  }
  state_.phase = Phase::kIdle;
  state_.exitCode = status == QProcess::CrashExit ? -1 : exitCode;
  // This runs inside a signal of the process, so it cannot be deleted on the spot. Releasing it
  // first leaves process_ empty, and a slot on ended() may call Start again.
  process_.release()->deleteLater();
  dir_.reset();
  emit stateChanged();
  emit ended(line);
}

void TCorrectorProcess::Failed(QProcess::ProcessError error) {
  // A failed start is the one error that finished() does not follow, so the run must be closed
  // here; doing it for the others would close it twice.
  if (error != QProcess::FailedToStart) return;  // the others end in Finished
  state_.phase = Phase::kIdle;
  state_.exitCode = -1;
  const QString line = QStringLiteral("cannot start %1: %2").arg(program_, process_->errorString());
  process_.release()->deleteLater();
  dir_.reset();
  emit stateChanged();
  emit ended(line);
}
