/*
 * Shows a measurement report as rows of caption and value, with a table for multitones and a
 * clipping lamp. The constructor creates the rows once, under string keys, and hides them; from
 * then on Row fills and shows the ones that have a reading. SetReport starts a new set of shown
 * keys, fills its rows and hides the others. Clock offset and loop latency have setters of their
 * own and are not part of that set, so they must be set again after each SetReport to stay
 * visible.
 */
#include "panel/benchreadouts.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <vector>

#include "measure/distortion.h"
#include "measure/numbertext.h"
#include "panel/readinglabel.h"

namespace {

// Fixed notation has no exponent, so the one hyphen that can occur is the sign: -61.24 with one
// decimal reads "−61.2".
QString Num(double v, int decimals) {
  // The minus sign, not a hyphen, as the rest of the bench writes it.
  return QString::number(iqtone::measure::withoutNegativeZero(v, decimals), 'f', decimals)
      .replace(QLatin1Char('-'), QChar(0x2212));
}

// A dash when the reading is shared with another component; the bound "< floor" when it lies
// below what the format and the block's length can resolve (the floor rounded up, so the bound
// holds).
QString Opt(const std::optional<double>& v, int decimals, const QString& unit,
            bool belowFloor = false, double floor = 0) {
  // A missing value wins over the floor flag, so a shared reading shows a dash and not a bound.
  if (!v) return QStringLiteral("\u2014");
  // A floor of -93.6 becomes "< −93 dBc"; rounding to the nearest would give −94 and claim more
  // than was resolved.
  if (belowFloor) return QStringLiteral("< ") + Num(std::ceil(floor), 0) + QLatin1Char(' ') + unit;
  return Num(*v, decimals) + QLatin1Char(' ') + unit;
}

}  // namespace

// Builds the widgets in the order they read. The rows go into the grid once and are later just
// shown or hidden, so their positions stay fixed.
TBenchReadouts::TBenchReadouts(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Readouts"));
  auto* outer = new QVBoxLayout(this);
  // A little room on the right, where a scroll bar may stand beside the figures.
  outer->setContentsMargins(0, 0, fontMetrics().averageCharWidth(), 0);
  clip_ = new QLabel(QStringLiteral("CLIP"), this);
  clip_->setObjectName(QStringLiteral("ClipIndicator"));
  clip_->setAlignment(Qt::AlignCenter);
  clip_->setFrameShape(QFrame::Box);
  clip_->setAutoFillBackground(true);
  clip_->setToolTip(QStringLiteral(
      "Lights when samples saturated at full scale; stays lit a moment so it is seen. Click the "
      "readouts to put it out."));
  outer->addWidget(clip_);
  grid_ = new QGridLayout;
  grid_->setColumnStretch(1, 1);
  outer->addLayout(grid_);
  outer->addStretch();
  // Every row there can be, in the order they read; those that do not apply are hidden.
  QStringList keys;
  // These keys have to match the ones SetReport, DistortionRows and the two setters build,
  // character for character: Row silently drops a key that has no label. Tones 1 to 4 with three
  // parts make the first twelve, "tone1.freq" to "tone4.image".
  for (int i = 1; i <= 4; ++i) {
    for (const char* part : {"freq", "level", "image"}) {
      keys << QStringLiteral("tone%1.%2").arg(i).arg(QLatin1String(part));
    }
  }
  keys << QStringLiteral("pep");
  for (int order : {3, 5}) {
    for (const char* side : {"lower", "upper"}) {
      for (const char* unit : {"dbc", "pep"}) {
        // Gives keys such as "imd3.lower.dbc" and "imd5.upper.pep".
        keys << QStringLiteral("imd%1.%2.%3")
                    .arg(order)
                    .arg(QLatin1String(side), QLatin1String(unit));
      }
    }
  }
  keys << QStringLiteral("thd") << QStringLiteral("thdn") << QStringLiteral("mtpr")
       << QStringLiteral("mtpr.worst") << QStringLiteral("sinad") << QStringLiteral("snr")
       << QStringLiteral("crest") << QStringLiteral("peak") << QStringLiteral("headroom")
       << QStringLiteral("clock") << QStringLiteral("latency");
  for (const QString& key : keys) {
    auto* c = new QLabel(this);
    auto* v = new TReadingLabel(this);
    v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->setObjectName(key);
    // The number of keys so far is the grid row, the first being 0. The key is appended after both
    // labels are placed, so they share a row.
    grid_->addWidget(c, static_cast<int>(order_.size()), 0);
    grid_->addWidget(v, static_cast<int>(order_.size()), 1);
    captions_.insert(key, c);
    values_.insert(key, v);
    order_.append(key);
  }
  toneTable_ = MakeToneTable();
  // The layout holds the lamp, the grid and the stretch at this point, so count - 1 is 2 and the
  // table lands above the stretch, which still takes the spare height.
  outer->insertWidget(outer->count() - 1, toneTable_);
  // The lamp's first text, "CLIP", differs from the unlit one, so this call gets past SetClip's
  // early return and sets the text and colours.
  SetClip(false);
  Clear();
}

// A multitone's tones, one row each: more than the rows above can list.
QTableWidget* TBenchReadouts::MakeToneTable() {
  auto* table = new QTableWidget(0, 3, this);
  table->setObjectName(QStringLiteral("ToneTable"));
  table->setHorizontalHeaderLabels(
      {QStringLiteral("Hz"), QStringLiteral("dBFS"), QStringLiteral("image dBc")});
  table->verticalHeader()->hide();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionMode(QAbstractItemView::NoSelection);
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table->horizontalHeader()->setStretchLastSection(true);
  table->setToolTip(QStringLiteral(
      "Every tone of the multitone by frequency: its level, and its image against it (a dash "
      "when another tone or product sits on -f)"));
  // A fixed height: the table scrolls rather than growing the window with the tone count.
  table->setMaximumHeight(table->fontMetrics().height() * 10);
  table->hide();
  return table;
}

// Lists the tones by frequency when there are three or more; one or two are fully covered by the
// rows. With fewer the table is hidden but keeps its old contents, which is why the two readers
// below test for that.
void TBenchReadouts::SetToneTable(const iqtone::measure::Report& r) {
  if (r.tones.size() < 3) {
    toneTable_->hide();
    return;
  }
  // Pointers are sorted, not the report, whose strongest-first order the rows depend on. They are
  // valid for this call alone.
  std::vector<const iqtone::measure::ToneReading*> byFreq;
  for (const auto& t : r.tones) byFreq.push_back(&t);
  std::sort(byFreq.begin(), byFreq.end(),
            [](const auto* a, const auto* b) { return a->freqHz < b->freqHz; });
  toneTable_->setRowCount(static_cast<int>(byFreq.size()));
  for (int row = 0; row < static_cast<int>(byFreq.size()); ++row) {
    const auto& t = *byFreq[static_cast<std::size_t>(row)];
    // Opt puts a space before the unit even when the unit is empty; trimming turns "−60.2 " into
    // "−60.2". The column heading names the unit instead.
    const QString cells[] = {
        Num(t.freqHz, 1), Num(t.levelDbfs, 2),
        Opt(t.imageDbc, 1, QString(), t.imageBelowFloor, t.imageFloorDbc).trimmed()};
    for (int col = 0; col < 3; ++col) {
      // Cells left from the last report are reused. A row that setRowCount has just added has no
      // items yet, so they are created here.
      QTableWidgetItem* item = toneTable_->item(row, col);
      if (item == nullptr) {
        item = new QTableWidgetItem;
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        toneTable_->setItem(row, col, item);
      }
      if (item->text() != cells[col]) item->setText(cells[col]);
    }
  }
  toneTable_->show();
}

// Gives an empty list while the table is hidden or when the row is out of range. The items are
// read without a null check because SetToneTable fills every cell before it shows the table.
QStringList TBenchReadouts::ToneTableRow(int row) const {
  QStringList cells;
  if (toneTable_->isHidden() || row < 0 || row >= toneTable_->rowCount()) return cells;
  for (int col = 0; col < 3; ++col) cells << toneTable_->item(row, col)->text();
  return cells;
}

// The row count survives hiding, so a hidden table has to be reported as 0 explicitly.
int TBenchReadouts::ToneTableRows() const {
  return toneTable_->isHidden() ? 0 : toneTable_->rowCount();
}

// Fills one row and makes it visible. Callers decide whether a row applies; calling this is what
// keeps it on screen through SetReport's final pass.
void TBenchReadouts::Row(const QString& key, const QString& caption, const QString& value,
                         const QString& tip) {
  QLabel* c = captions_.value(key);
  QLabel* v = values_.value(key);
  if (v == nullptr) return;
  // Marked before the comparisons, so a row whose text has not changed still counts as shown.
  shown_.insert(key);
  // Only what changed is touched: a label given the same text again would still be laid out
  // and drawn anew, twice a second for every row.
  if (c->text() != caption) c->setText(caption);
  if (v->text() != value) v->setText(value);
  if (c->toolTip() != tip) {
    c->setToolTip(tip);
    v->setToolTip(tip);
  }
  c->setVisible(true);
  v->setVisible(true);
}

// Returns what a row displays, or an empty string for an unknown key or a hidden row, so a stale
// value is not handed out. It tests isHidden, not isVisible, and therefore also works while the
// window itself is not on screen. The lamp has no row and is answered separately.
QString TBenchReadouts::Text(const QString& key) const {
  if (key == QLatin1String("clip")) return clip_->text();
  const QLabel* v = values_.value(key);
  return v != nullptr && !v->isHidden() ? v->text() : QString();
}

// Hides the rows and the table but leaves their texts, and does not touch the clipping lamp.
void TBenchReadouts::Clear() {
  toneTable_->hide();
  for (const QString& k : order_) {
    captions_[k]->hide();
    values_[k]->hide();
  }
}

// Takes a new report and the number of samples that clipped since the last one. Readings the
// report lacks get no Row call, and their rows disappear in the pass near the end.
void TBenchReadouts::SetReport(const iqtone::measure::Report& r, std::uint64_t clipped) {
  shown_.clear();
  // There are captions and rows for four tones; a report with more shows the rest in the table.
  const int shown = std::min<int>(static_cast<int>(r.tones.size()), 4);
  for (int i = 0; i < shown; ++i) {
    const auto& t = r.tones[static_cast<std::size_t>(i)];
    const QString k = QStringLiteral("tone%1.").arg(i + 1);
    static const char* const kNames[] = {"Strongest tone", "2nd tone", "3rd tone", "4th tone"};
    const QString name = QLatin1String(kNames[i]);
    Row(k + QStringLiteral("freq"), name, Num(t.freqHz, 3) + QStringLiteral(" Hz"),
        QStringLiteral("Measured frequency, strongest tone first"));
    Row(k + QStringLiteral("level"), QStringLiteral("  level"),
        Num(t.levelDbfs, 2) + QStringLiteral(" dBFS"), QStringLiteral("Measured level"));
    Row(k + QStringLiteral("image"), QStringLiteral("  image"),
        Opt(t.imageDbc, 1, QStringLiteral("dBc"), t.imageBelowFloor, t.imageFloorDbc),
        QStringLiteral("What appears at the opposite frequency, against the tone (dBc); a dash "
                       "when another tone or product sits there, \"<\" when it is below what the "
                       "format can resolve in the frames measured"));
  }
  if (r.pepDbfs) {
    Row(QStringLiteral("pep"), QStringLiteral("PEP"), Num(*r.pepDbfs, 2) + QStringLiteral(" dBFS"),
        QStringLiteral("Peak envelope power of the two strongest tones"));
  }
  for (const auto& m : r.imd) {
    // Order 3 on the upper side gives "imd3.upper.", completed by "dbc" and "pep" below. A product
    // of an order other than 3 or 5 has no labels, and Row ignores it.
    const QString k = QStringLiteral("imd%1.%2.")
                          .arg(m.order)
                          .arg(m.upper ? QStringLiteral("upper") : QStringLiteral("lower"));
    const QString name = QStringLiteral("IMD%1 %2 (%3 Hz)")
                             .arg(m.order)
                             .arg(m.upper ? QStringLiteral("upper") : QStringLiteral("lower"))
                             .arg(Num(m.freqHz, 1));
    Row(k + QStringLiteral("dbc"), name,
        Opt(m.dbc, 1, QStringLiteral("dBc"), m.belowFloor, m.floorDbc),
        QStringLiteral("The product against the nearer tone"));
    // The empty caption makes this read as a second figure for the product named in the row above.
    Row(k + QStringLiteral("pep"), QString(),
        Opt(m.dbPep, 1, QStringLiteral("dB PEP"), m.belowFloor, m.floorDbPep),
        QStringLiteral("The product against the two-tone peak envelope power (6.02 dB below the "
                       "dBc figure for two equal tones)"));
  }
  DistortionRows(r);
  Row(QStringLiteral("peak"), QStringLiteral("Peak"), Num(r.peakDbfs, 2) + QStringLiteral(" dBFS"),
      QStringLiteral("The largest single sample"));
  Row(QStringLiteral("headroom"), QStringLiteral("Headroom"),
      Num(r.headroomDb, 2) + QStringLiteral(" dB"),
      QStringLiteral("How far the largest sample stays below full scale"));
  SetToneTable(r);
  // Must come after the last Row call of this report, since it hides whatever has not been marked
  // by then.
  for (const QString& k : order_) {
    if (!shown_.contains(k)) {
      captions_[k]->setVisible(false);
      values_[k]->setVisible(false);
    }
  }

  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  // New clipping adds to the count and restarts the hold. Reports with 3 and then 5 clipped
  // samples within the hold show 8.
  if (clipped > 0) {
    clipCount_ += clipped;
    clipUntil_ = now + kClipHoldMs;
  }
  // The lamp stays lit through reports without clipping until the hold has passed. No timer puts
  // it out: that happens at the next report after the hold, or on a click.
  SetClip(clipped > 0 || now < clipUntil_);
}

// Adds the rows that depend on what kind of signal was found. The percentages are read after
// testing just the dB value, so a report has to fill both together.
void TBenchReadouts::DistortionRows(const iqtone::measure::Report& r) {
  const auto& d = r.distortion;
  const QString db = QStringLiteral("dB");
  if (d.thdDb) {
    Row(QStringLiteral("thd"), QStringLiteral("THD"),
        Num(*d.thdDb, 1) + QStringLiteral(" dB (") + Num(*d.thdPercent, 4) + QStringLiteral(" %)"),
        QStringLiteral("Harmonics 2 to %1 of the tone, on either side of zero, against the tone")
            .arg(iqtone::measure::kMaxHarmonic));
  }
  if (d.thdnDb) {
    Row(QStringLiteral("thdn"), QStringLiteral("THD+N"),
        Num(*d.thdnDb, 1) + QStringLiteral(" dB (") + Num(*d.thdnPercent, 4) +
            QStringLiteral(" %)"),
        QStringLiteral("Everything but the tone and 0 Hz (noise, harmonics, the image, spurs) "
                       "over the whole band, against the tone"));
  }
  // The multitone rows appear as a pair; a ratio missing inside them shows as a dash, while the
  // other figures here drop their whole row.
  if (r.multitone) {
    const auto& m = *r.multitone;
    Row(QStringLiteral("mtpr"), QStringLiteral("MTPR"), Opt(m.mtprDb, 1, db),
        QStringLiteral("Multitone power ratio: the mean tone against the mean of %1 %2 slots of "
                       "the %3 Hz grid, where the tones' products land")
            .arg(m.slotCount)
            .arg(m.inBand ? QStringLiteral("empty") : QStringLiteral("edge"))
            .arg(Num(m.gridHz, 1)));
    Row(QStringLiteral("mtpr.worst"),
        QStringLiteral("  worst slot (%1 Hz)").arg(Num(m.worstFreqHz, 1)), Opt(m.worstDb, 1, db),
        QStringLiteral("The mean tone against the strongest slot"));
  }
  if (r.sinadDb) {
    Row(QStringLiteral("sinad"), QStringLiteral("SINAD"), Opt(r.sinadDb, 1, db),
        QStringLiteral("Signal, noise and distortion against noise and distortion"));
  }
  if (r.snrDb) {
    Row(QStringLiteral("snr"), QStringLiteral("SNR"), Opt(r.snrDb, 1, db),
        QStringLiteral("The tones against the noise alone, over the whole band"));
  }
  // Without a tone the row is left out, although the report still carries a crest factor.
  if (!r.tones.empty()) {
    Row(QStringLiteral("crest"), QStringLiteral("Crest factor"),
        Num(r.crestFactorDb, 2) + QStringLiteral(" dB"),
        QStringLiteral("Peak against rms of the complex envelope"));
  }
}

// An empty value shows a dash and keeps the row, unlike the optional readings of a report.
void TBenchReadouts::SetClockOffset(const std::optional<double>& ppm) {
  Row(QStringLiteral("clock"), QStringLiteral("Clock offset"), Opt(ppm, 1, QStringLiteral("ppm")),
      QStringLiteral("How fast the output's clock runs against the input's, from the tones' "
                     "measured frequencies against those set; a dash when no tone set came back"));
}

void TBenchReadouts::SetLoopLatency(const std::optional<double>& seconds) {
  // Stays empty when no latency is known, so that Opt draws the dash; 0.0125 s becomes "12.5 ms".
  std::optional<double> ms;
  if (seconds) ms = *seconds * 1e3;
  Row(QStringLiteral("latency"), QStringLiteral("Loop latency"), Opt(ms, 1, QStringLiteral("ms")),
      QStringLiteral("From a frame leaving the generator (taken by the output device) to its "
                     "return in the input's recording, found by matching the two streams. A dash "
                     "while it is not known: nothing recorded matches what is played, or a steady "
                     "signal repeats too soon to tell (one steady tone, or a two-tone whose beat "
                     "repeats) and no setting has changed since the input was chosen"));
}

void TBenchReadouts::SetClip(bool lit) {
  // Going dark ends the tally, so the next clipping counts from zero.
  if (!lit) clipCount_ = 0;
  const QString text =
      lit ? QStringLiteral("CLIP  (%1 samples)").arg(clipCount_) : QStringLiteral("no clipping");
  // Skips the repaint when neither state nor text has changed. While lit, a grown count changes
  // the text and so gets through.
  if (lit == clipLit_ && clip_->text() == text) return;
  clipLit_ = lit;
  // Starts from this widget's own palette, so an unlit lamp gets the normal colours back without
  // undoing the red.
  QPalette p = palette();
  if (lit) {
    p.setColor(QPalette::Window, QColor(0xd0, 0x20, 0x20));
    p.setColor(QPalette::WindowText, Qt::white);
  }
  clip_->setText(text);
  clip_->setPalette(p);
  clip_->setAccessibleName(text);
}

void TBenchReadouts::mousePressEvent(QMouseEvent* event) {
  // Without ending the hold, the next report would light the lamp again even if nothing new had
  // clipped.
  clipUntil_ = 0;
  SetClip(false);
  QWidget::mousePressEvent(event);
}
