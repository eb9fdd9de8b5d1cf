// The bench's readouts, from the measurement module's report on the stream as played: each
// tone's frequency and level and its image (a table of every tone for a multitone), IMD3 and IMD5
// of a two-tone against the nearer tone and against the peak envelope power, THD and THD+N of one
// tone, the multitone power ratio, SINAD, SNR and crest factor, peak level and headroom, and a clip
// indicator that stays lit until it has been seen.
#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <QWidget>
#include <cstdint>

#include "measure/analyzer.h"

class QGridLayout;
class QLabel;
class QTableWidget;

class TBenchReadouts : public QWidget {
  Q_OBJECT

 public:
  // How long a clip stays lit after the last clipped sample, so it cannot be missed.
  static constexpr int kClipHoldMs = 1500;

  explicit TBenchReadouts(QWidget* parent = nullptr);

  // Shows report; clipped: samples that saturated since the last call.
  void SetReport(const iqtone::measure::Report& report, std::uint64_t clipped);
  // The output's clock against the input's, in ppm, under the report just shown (while the
  // readouts measure an input); empty: no tone set came back to tell.
  void SetClockOffset(const std::optional<double>& ppm);
  // The loop's latency in seconds under the report just shown (while the readouts measure an
  // input); empty: not known.
  void SetLoopLatency(const std::optional<double>& seconds);
  // Nothing to measure (stopped, or too little played yet).
  void Clear();

  // The text shown for a readout, by key: "tone1.freq", "tone1.level", "tone1.image", ...,
  // "imd3.lower.dbc", "imd3.lower.pep", "imd3.upper.dbc", ..., "imd5.upper.pep", "pep", "peak",
  // "headroom", "clock", "latency", "clip". Empty when not shown.
  // Also "thd", "thdn", "mtpr", "mtpr.worst", "sinad", "snr", "crest".
  QString Text(const QString& key) const;
  // The multitone's table (three tones or more), by frequency: "Hz", "dBFS", "image dBc".
  int ToneTableRows() const;
  QStringList ToneTableRow(int row) const;
  bool ClipLit() const { return clipLit_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void Row(const QString& key, const QString& caption, const QString& value, const QString& tip);
  void SetClip(bool lit);
  void DistortionRows(const iqtone::measure::Report& r);
  QTableWidget* MakeToneTable();
  void SetToneTable(const iqtone::measure::Report& r);

  QGridLayout* grid_ = nullptr;
  QTableWidget* toneTable_ = nullptr;
  QLabel* clip_ = nullptr;
  QMap<QString, QLabel*> values_;
  QMap<QString, QLabel*> captions_;
  QList<QString> order_;
  QSet<QString> shown_;  // the rows the report being shown fills
  bool clipLit_ = false;
  std::int64_t clipUntil_ = 0;  // ms since the epoch
  std::uint64_t clipCount_ = 0;
};
