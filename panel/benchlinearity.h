// The sweep of Linearity… in the test bench: the live linearity sweep (the same run as
// iqtone-linearity --output --input) on a thread of its own, so the bench's window stays
// responsive, with a progress dialog that says the step being played and whose Cancel ends the
// run cleanly. Nothing is written: the result is handed over in memory.
//
// The run's thread and the window's exchange nothing but atomics and one mutex-guarded list of
// notes, which the window's timer reads; the result is read only once the thread has finished.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QTimer>
#include <memory>

#include "loopcal/linearityrun.h"

class QThread;
class QWidget;

class TBenchLinearity : public QObject {
  Q_OBJECT

 public:
  // dialogParent: the window the progress dialog belongs to.
  explicit TBenchLinearity(QWidget* dialogParent);
  // Cancels a run still going and waits for its thread.
  ~TBenchLinearity() override;

  // Starts a run; false while one is running.
  bool Start(const iqtone::linearity::LiveRequest& request);
  bool Running() const { return thread_ != nullptr; }
  // Ends the run as soon as it can; nothing is handed over.
  void Cancel();
  QProgressDialog* Dialog() const { return dialog_; }

 signals:
  // The run ended one way or another, after the signals below: its devices are free again.
  void ended();
  void succeeded(const iqtone::linearity::LiveResult& result);
  // The line the command line would print; result holds what was recorded, when it was.
  void failed(const QString& line, const iqtone::linearity::LiveResult& result);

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
