// Linearity… in the test bench: the sweep to run (the tones, from the bench when it plays two,
// and the stepped levels), and what the last run found: the table of steps as iqtone-linearity
// prints it, the compression point and the intercept with the steps used (or the line saying
// why there is none), and the plot iqtone-linearity --plot draws. A run that fails says the
// program's one line in place of the result. The result is saved as the program writes it.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string>

#include "loopcal/linearityrun.h"

class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTableWidget;

// The plot of a run, drawn by the program's own plot code at the widget's size.
class TLinearityPlot : public QWidget {
  Q_OBJECT

 public:
  explicit TLinearityPlot(QWidget* parent = nullptr);
  // result: null for none (the area stays empty); kept by the caller while shown.
  void SetResult(const iqtone::measure::LinearityResult* result, const std::string& title);
  QSize sizeHint() const override { return {640, 480}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const iqtone::measure::LinearityResult* result_ = nullptr;
  std::string title_;
};

class TLinearityView : public QWidget {
  Q_OBJECT

 public:
  explicit TLinearityView(QWidget* parent = nullptr);

  // The tones the next run plays: the bench's two, or the program's defaults when the bench
  // plays no two distinct tones.
  void SetBenchTones(const std::optional<std::pair<double, double>>& tones);
  // The sweep asked for: tones and levels (the devices and the stream are the caller's).
  iqtone::linearity::LiveRequest Sweep() const;
  void SetMeasureAllowed(bool allowed, const QString& why);

  void ShowResult(const iqtone::linearity::LiveResult& result);
  // The run's one line; what it recorded is kept (not shown), the result is gone.
  void ShowFailure(const QString& line, const iqtone::linearity::LiveResult& result);
  // The last run's, measured or not; none before the first.
  const std::optional<iqtone::linearity::LiveResult>& LastRun() const { return run_; }
  bool HasResult() const { return measured_; }

  // Writes the result as --json, --curve and --plot write it; the writer's line on failure.
  QString SaveJson(const QString& path) const;
  QString SaveCsv(const QString& path) const;
  QString SavePlot(const QString& path) const;

  QSize sizeHint() const override { return {1440, 800}; }

  QDoubleSpinBox* from = nullptr;  // dBFS PEP
  QDoubleSpinBox* to = nullptr;
  QDoubleSpinBox* stepDb = nullptr;
  QDoubleSpinBox* stepSeconds = nullptr;
  QLabel* tones = nullptr;
  QPushButton* measure = nullptr;
  QLabel* status = nullptr;  // the run's error, or what was measured
  QLabel* compression = nullptr;
  QLabel* intercept = nullptr;
  QTableWidget* table = nullptr;
  TLinearityPlot* plot = nullptr;
  QPushButton* saveJson = nullptr;
  QPushButton* saveCsv = nullptr;
  QPushButton* savePlot = nullptr;

 signals:
  void measureClicked();

 private:
  void MakeSweepControls();
  QWidget* MakeResultArea();
  void FillTable();
  void Clear();
  void AskSave(const QString& what, const QString& filter,
               QString (TLinearityView::*save)(const QString&) const);
  QString Title() const;

  double f1Hz_ = 700, f2Hz_ = 1900;
  std::optional<iqtone::linearity::LiveResult> run_;
  bool measured_ = false;
  QString dir_;  // where the last file was saved
};
