/*
 * Runs one live calibration at a time on a worker thread and reports how it ended through signals.
 * Start creates the Run, the progress dialog and the thread; a timer then calls Poll, which copies
 * the stage and notes into the dialog until the run sets its done flag. Finish joins the thread,
 * takes the dialog down and emits the outcome. Cancel only sets a flag, so a cancelled run still
 * ends through Poll and Finish.
 */
#include "panel/benchcalibration.h"

#include <QProgressDialog>
#include <QThread>
#include <mutex>
#include <string>
#include <vector>

namespace calibrate = iqtone::calibrate;

namespace {

constexpr int kPollMs = 50;
constexpr int kStages = 3;

}  // namespace

// One run: what the run's thread tells the window's, and its result.
struct TBenchCalibration::Run final : calibrate::LiveObserver {
  explicit Run(const calibrate::LiveRequest& r) : request(r) {}

  void Stage(calibrate::LiveStage s) override {
    stage.store(static_cast<int>(s), std::memory_order_release);
  }
  void Note(const std::string& line) override {
    const std::lock_guard<std::mutex> hold(mutex);
    notes.push_back(line);
  }
  bool Cancelled() override { return cancel.load(std::memory_order_acquire); }
  // The run's thread.
  void Go() {
    ok = calibrate::RunLive(request, *this, result, error);
    // Stored last, with release: a reader that sees done with acquire also sees result, error and
    // ok, which are plain fields.
    done.store(true, std::memory_order_release);
  }
  std::vector<std::string> Notes() {
    const std::lock_guard<std::mutex> hold(mutex);
    return notes;
  }

  const calibrate::LiveRequest request;
  std::atomic<int> stage{-1};
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  // Written by the run's thread before done, read by the window's after it.
  calibrate::LiveResult result;
  std::string error;
  bool ok = false;

 private:
  std::mutex mutex;
  std::vector<std::string> notes;  // under mutex
};

TBenchCalibration::TBenchCalibration(QWidget* dialogParent)
    : QObject(dialogParent), dialogParent_(dialogParent) {
  poll_.setInterval(kPollMs);
  connect(&poll_, &QTimer::timeout, this, &TBenchCalibration::Poll);
}

// The thread works through a raw pointer into run_, so it has to end before the members go. No
// signal is emitted on this path.
TBenchCalibration::~TBenchCalibration() {
  if (thread_ == nullptr) return;
  run_->cancel.store(true, std::memory_order_release);
  thread_->wait();
  delete thread_;
}

bool TBenchCalibration::Start(const calibrate::LiveRequest& request) {
  if (Running()) return false;
  run_ = std::make_unique<Run>(request);
  dialog_ = new QProgressDialog(
      QString::fromUtf8(calibrate::StageText(calibrate::LiveStage::kConnecting)),
      QStringLiteral("Cancel"), 0, kStages, dialogParent_);
  dialog_->setObjectName(QStringLiteral("CalibrationProgress"));
  dialog_->setWindowTitle(QStringLiteral("Calibrating the loop"));
  dialog_->setWindowModality(Qt::WindowModal);
  // Reaching kStages would otherwise close or reset the dialog while the run is still working.
  dialog_->setAutoClose(false);
  dialog_->setAutoReset(false);
  dialog_->setMinimumDuration(0);
  // Cancel stays up, saying so, until the run has let go of the devices.
  disconnect(dialog_, &QProgressDialog::canceled, dialog_, &QProgressDialog::cancel);
  connect(dialog_, &QProgressDialog::canceled, this, &TBenchCalibration::Cancel);
  connect(dialog_, &QDialog::rejected, this, &TBenchCalibration::Cancel);
  dialog_->setValue(0);
  dialog_->show();
  thread_ = QThread::create([run = run_.get()] { run->Go(); });
  thread_->setObjectName(QStringLiteral("calibration"));
  thread_->start();
  poll_.start();
  return true;
}

void TBenchCalibration::Cancel() {
  if (!Running()) return;
  run_->cancel.store(true, std::memory_order_release);
  if (dialog_) dialog_->setLabelText(QStringLiteral("Cancelling\u2026"));
}

void TBenchCalibration::Poll() {
  if (run_->done.load(std::memory_order_acquire)) {
    Finish();
    return;
  }
  const int stage = run_->stage.load(std::memory_order_acquire);
  // After a cancel the label has to keep saying so, so later stages and notes no longer overwrite
  // it.
  if (stage < 0 || run_->Cancelled() || !dialog_) return;
  QString text = QString::fromUtf8(calibrate::StageText(static_cast<calibrate::LiveStage>(stage)));
  for (const std::string& note : run_->Notes()) {
    text += QLatin1Char('\n') + QString::fromStdString(note);
  }
  if (text != dialog_->labelText()) dialog_->setLabelText(text);
  // Setting the value of a modal dialog can process events, and a nested Poll may finish the run
  // here, so nothing after this may use run_ or dialog_.
  dialog_->setValue(stage + 1);
}

void TBenchCalibration::Finish() {
  poll_.stop();
  // done is set just before the thread's function returns; the thread must have ended before it is
  // deleted.
  thread_->wait();
  delete thread_;
  thread_ = nullptr;
  // With thread_ null and the run moved out, Running() is already false when the signals go out;
  // the local keeps the result alive while they do.
  const std::unique_ptr<Run> run = std::move(run_);
  if (dialog_) {
    dialog_->hide();
    dialog_->deleteLater();
  }
  // Once cancelled, nothing the run found is handed over, whatever it found.
  if (!run->Cancelled()) {
    if (run->ok) {
      emit succeeded(run->result);
    } else {
      emit failed(QString::fromStdString(run->error));
    }
  }
  emit ended();
}
