// Calibrate… in the test bench: the live calibration (the same run as iqtone-calibrate --output
// --input) on a thread of its own, so the bench's window stays responsive, with a progress
// dialog that says the stage and whose Cancel ends the run cleanly. Nothing is written: the
// result is handed over in memory.
//
// The run's thread and the window's exchange nothing but atomics and one mutex-guarded list of
// notes, which the window's timer reads; the result is read only once the thread has finished.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QTimer>
#include <atomic>
#include <memory>

#include "loopcal/liverun.h"

class QThread;
class QWidget;

class TBenchCalibration : public QObject {
  Q_OBJECT

 public:
  // dialogParent: the window the progress dialog belongs to.
  explicit TBenchCalibration(QWidget* dialogParent);
  // Cancels a run still going and waits for its thread.
  ~TBenchCalibration() override;

  // Starts a run; false while one is running.
  bool Start(const iqtone::calibrate::LiveRequest& request);
  bool Running() const { return thread_ != nullptr; }
  // Ends the run as soon as it can; nothing is handed over.
  void Cancel();
  QProgressDialog* Dialog() const { return dialog_; }

 signals:
  // The run ended one way or another, after the signals below: its devices are free again.
  void ended();
  void succeeded(const iqtone::calibrate::LiveResult& result);
  // The line the command line would print.
  void failed(const QString& line);

 private:
  struct Run;
  void Poll();
  void Finish();

  QWidget* dialogParent_;
  QPointer<QProgressDialog> dialog_;
  QTimer poll_;
  QThread* thread_ = nullptr;
  std::unique_ptr<Run> run_;
};
