/*
 * Runs the live linearity sweep on a worker thread while the window keeps a progress dialog
 * current. Start creates the shared Run, the dialog, the thread and a timer. The sweep reports
 * through Run's observer methods, and Poll reads what they left on each tick. Once done is set,
 * Poll calls Finish, which joins the thread, frees the members and then emits the signals.
 * Cancelling sets a flag that the sweep asks for, so the end still comes through Poll and Finish.
 */
#include "panel/benchlinearity.h"

#include <QProgressDialog>
#include <QThread>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace linearity = iqtone::linearity;

namespace {

constexpr int kPollMs = 50;
// Where a run is before its first step plays: connecting, or the lead-in.
constexpr int kNotPlaying = -1;

}  // namespace

// One run: what the run's thread tells the window's, and its result.
struct TBenchLinearity::Run final : linearity::LiveObserver {
  explicit Run(const linearity::LiveRequest& r) : request(r) {}

  void Note(const std::string& line) override {
    const std::lock_guard<std::mutex> hold(mutex);
    notes.push_back(line);
  }
  bool Cancelled() override { return cancel.load(std::memory_order_acquire); }
  // The step is stored last, with release: a reader that loads step first with acquire then sees a
  // count and drive at least as new as that step.
  void Progress(std::size_t k, std::size_t n, double drive) override {
    steps.store(static_cast<int>(n), std::memory_order_relaxed);
    driveDbfs.store(drive, std::memory_order_relaxed);
    step.store(static_cast<int>(k), std::memory_order_release);
  }
  void Measuring(std::size_t) override { measuring.store(true, std::memory_order_release); }
  // The run's thread.
  void Go() {
    // Result, error and ok are plain fields. The release store of done publishes them, so nothing
    // may write them after it.
    ok = linearity::RunLive(request, *this, result, error);
    done.store(true, std::memory_order_release);
  }
  // Returns a copy, so the lock is not held while the window builds its text.
  std::vector<std::string> Notes() {
    const std::lock_guard<std::mutex> hold(mutex);
    return notes;
  }

  const linearity::LiveRequest request;
  std::atomic<int> step{kNotPlaying};
  std::atomic<int> steps{0};
  std::atomic<double> driveDbfs{0};
  std::atomic<bool> measuring{false};
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  // Written by the run's thread before done, read by the window's after it.
  linearity::LiveResult result;
  std::string error;
  bool ok = false;

 private:
  std::mutex mutex;
  std::vector<std::string> notes;  // under mutex
};

TBenchLinearity::TBenchLinearity(QWidget* dialogParent)
    : QObject(dialogParent), dialogParent_(dialogParent) {
  poll_.setInterval(kPollMs);
  connect(&poll_, &QTimer::timeout, this, &TBenchLinearity::Poll);
}

// Waits in the calling thread until the sweep has noticed the flag. The thread must be gone before
// run_ is destroyed, because it works on that object; no signal is emitted on this path.
TBenchLinearity::~TBenchLinearity() {
  if (thread_ == nullptr) return;
  run_->cancel.store(true, std::memory_order_release);
  thread_->wait();
  delete thread_;
}

bool TBenchLinearity::Start(const linearity::LiveRequest& request) {
  if (Running()) return false;
  run_ = std::make_unique<Run>(request);
  dialog_ = new QProgressDialog(
      QString::fromUtf8(iqtone::calibrate::StageText(iqtone::calibrate::LiveStage::kConnecting)),
      QStringLiteral("Cancel"), 0, 1, dialogParent_);
  dialog_->setObjectName(QStringLiteral("LinearityProgress"));
  dialog_->setWindowTitle(QStringLiteral("Measuring linearity"));
  dialog_->setWindowModality(Qt::WindowModal);
  // Reaching the maximum would otherwise reset and hide the dialog, and Poll sets the maximum
  // while the measurement is still running.
  dialog_->setAutoClose(false);
  dialog_->setAutoReset(false);
  dialog_->setMinimumDuration(0);
  // Cancel stays up, saying so, until the run has let go of the devices.
  disconnect(dialog_, &QProgressDialog::canceled, dialog_, &QProgressDialog::cancel);
  connect(dialog_, &QProgressDialog::canceled, this, &TBenchLinearity::Cancel);
  // Closing the dialog must end the run too. Both signals may arrive for one close, which does no
  // harm: Cancel just sets a flag and a text.
  connect(dialog_, &QDialog::rejected, this, &TBenchLinearity::Cancel);
  dialog_->setValue(0);
  dialog_->show();
  // The thread holds a bare pointer, so run_ must stay in place until the thread has been waited
  // for.
  thread_ = QThread::create([run = run_.get()] { run->Go(); });
  thread_->setObjectName(QStringLiteral("linearity"));
  thread_->start();
  poll_.start();
  return true;
}

void TBenchLinearity::Cancel() {
  if (!Running()) return;
  run_->cancel.store(true, std::memory_order_release);
  if (dialog_) dialog_->setLabelText(QStringLiteral("Cancelling\u2026"));
}

void TBenchLinearity::Poll() {
  if (run_->done.load(std::memory_order_acquire)) {
    Finish();
    return;
  }
  // Leaves the "Cancelling…" text standing instead of writing progress over it.
  if (run_->Cancelled() || !dialog_) return;
  const int step = run_->step.load(std::memory_order_acquire);
  const int steps = run_->steps.load(std::memory_order_relaxed);
  QString text;
  if (run_->measuring.load(std::memory_order_acquire)) {
    text = QStringLiteral("Measuring %1 steps...").arg(steps);
  } else if (step == kNotPlaying) {
    // The label may already carry notes from the last tick. Keeping its first line alone stops
    // them from piling up when they are appended again below.
    text = dialog_->labelText().section(QLatin1Char('\n'), 0, 0);
  } else {
    text = QString::fromStdString(
        linearity::ProgressText(static_cast<std::size_t>(step), static_cast<std::size_t>(steps),
                                run_->driveDbfs.load(std::memory_order_relaxed)));
  }
  for (const std::string& note : run_->Notes()) {
    text += QLatin1Char('\n') + QString::fromStdString(note);
  }
  if (text != dialog_->labelText()) dialog_->setLabelText(text);
  if (steps > 0) {
    // The steps, then one more for the tail and the measurement.
    dialog_->setMaximum(steps + 1);
    // With 10 steps the maximum is 11: step 3 shows 3, measuring shows 11. The clamp covers a
    // count that is already visible while step still reads -1. Setting the value of a modal dialog
    // can process events, Cancel included, so nothing follows it here.
    dialog_->setValue(run_->measuring.load(std::memory_order_acquire) ? steps + 1
                                                                      : std::max(step, 0));
  }
}

void TBenchLinearity::Finish() {
  poll_.stop();
  // done is set from inside the thread, which may still be returning; deleting a QThread that runs
  // is fatal.
  thread_->wait();
  delete thread_;
  thread_ = nullptr;
  // Moved to a local so that the result outlives the signals below, while a slot already finds
  // Running() false and the members free.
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
      emit failed(QString::fromStdString(run->error), run->result);
    }
  }
  emit ended();
}
