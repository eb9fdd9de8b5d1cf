/*
 * Asks for a stepped two-tone sweep and shows what the run found, as text lines, a table and a
 * plot. No run starts here: the Measure button only emits measureClicked, the owner reads Sweep()
 * and later hands back the outcome through ShowResult or ShowFailure. Both keep the run in run_,
 * but only ShowResult sets measured_, which the three save methods test before they read the run.
 * The plot holds a bare pointer into run_, so Clear() takes it away before a failed run is stored.
 * Reports, cells and images come from the linearity functions; this code only places them and
 * writes them out.
 */
#include "panel/linearityview.h"

#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include "fileio/output.h"
#include "loopcal/linearityplot.h"
#include "loopcal/linearityreport.h"

namespace linearity = iqtone::linearity;

namespace {

// The program's defaults, so that a bench run and `iqtone-linearity` alone sweep alike.
constexpr double kDefaultLowerHz = 700, kDefaultUpperHz = 1900;
// Drives in dBFS PEP, the step in dB and the time of each step in seconds: from -40 to 0 the
// default sweep climbs 40 dB in steps of 1 dB.
constexpr double kDefaultFrom = -40, kDefaultTo = 0, kDefaultStepDb = 1, kDefaultSeconds = 0.5;

// The order must be that of linearity::StepCells, since FillTable puts cell c under heading c by
// position alone. The line break in each heading keeps the columns narrow.
const QStringList kColumns = {QStringLiteral("Drive\ndBFS PEP"), QStringLiteral("Lower\ndBFS"),
                              QStringLiteral("Upper\ndBFS"),     QStringLiteral("AM/AM\ndB"),
                              QStringLiteral("AM/PM\ndeg"),      QStringLiteral("IMD3\ndBc"),
                              QStringLiteral("IMD3\ndB PEP"),    QStringLiteral("IMD5\ndBc"),
                              QStringLiteral("IMD5\ndB PEP"),    QStringLiteral("IMD7\ndBc"),
                              QStringLiteral("IMD7\ndB PEP")};

// The range has to be set before the value: a new QDoubleSpinBox spans 0 to 99.99, so a start
// value of -40 would be clamped to 0 and stay there.
QDoubleSpinBox* Spin(QWidget* parent, double lo, double hi, double value, int decimals, double step,
                     const QString& suffix, const QString& tip) {
  auto* box = new QDoubleSpinBox(parent);
  box->setRange(lo, hi);
  box->setDecimals(decimals);
  box->setSingleStep(step);
  box->setValue(value);
  box->setSuffix(suffix);
  box->setToolTip(tip);
  return box;
}

// A label for text made at run time. Plain text is forced because a QLabel otherwise guesses the
// format, and a "<" in a report could be taken for markup. The text can be selected so that a
// result can be copied out.
QLabel* Line(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// Writes one file and returns the writer's error line, empty on success. The name goes through
// encodeName because the writer takes the path as bytes in the file system's encoding.
QString Written(const QString& path, std::string bytes) {
  return QString::fromStdString(
      iqtone::fileio::WriteAll({{QFile::encodeName(path).toStdString(), std::move(bytes)}}));
}

}  // namespace

TLinearityPlot::TLinearityPlot(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("LinearityPlot"));
  setMinimumSize(420, 320);
}

// Repaints even when the pointer is the one already held: a second run is stored in the same place
// as the first, so an equal address does not mean an equal result.
void TLinearityPlot::SetResult(const iqtone::measure::LinearityResult* result,
                               const std::string& title) {
  result_ = result;
  title_ = title;
  update();
}

void TLinearityPlot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // With no result there is nothing to dereference, so the area is filled with the palette's base
  // colour and the plot code is not called.
  if (result_ == nullptr) {
    p.fillRect(rect(), palette().base());
    return;
  }
  linearity::PaintLinearityPlot(p, QSizeF(size()), *result_, title_);
}

// Qt::Window makes this a window of its own even with a parent, which still owns and deletes it.
// The widgets must exist before they are laid out, and the two calls at the end come last because
// they write into the table, plot, buttons and labels made before them.
TLinearityView::TLinearityView(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("LinearityView"));
  setWindowTitle(QStringLiteral("Linearity"));
  MakeSweepControls();
  status = Line(this, "LinearityStatus");
  compression = Line(this, "LinearityCompression");
  intercept = Line(this, "LinearityIntercept");
  auto* all = new QVBoxLayout(this);
  auto* sweep = new QHBoxLayout;
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("&From:"), from);
  form->addRow(QStringLiteral("&To:"), to);
  auto* form2 = new QFormLayout;
  form2->addRow(QStringLiteral("Steps &of:"), stepDb);
  form2->addRow(QStringLiteral("&Each:"), stepSeconds);
  sweep->addLayout(form);
  sweep->addLayout(form2);
  auto* right = new QVBoxLayout;
  right->addWidget(tones);
  right->addWidget(measure, 0, Qt::AlignLeft);
  sweep->addLayout(right, 1);
  all->addLayout(sweep);
  all->addWidget(status);
  all->addWidget(compression);
  all->addWidget(intercept);
  // The stretch of 1 gives any extra height to the table and plot; the controls and text lines
  // above keep theirs.
  all->addWidget(MakeResultArea(), 1);
  Clear();
  SetBenchTones(std::nullopt);
}

void TLinearityView::MakeSweepControls() {
  const QString pep = QStringLiteral(" dBFS PEP");
  from = Spin(this, iqtone::measure::kMinDriveDbfsPep, 0, kDefaultFrom, 1, 1, pep,
              QStringLiteral("The drive of the lowest step: the two tones' peak envelope"));
  to = Spin(this, iqtone::measure::kMinDriveDbfsPep, 0, kDefaultTo, 1, 1, pep,
            QStringLiteral("The drive of the highest step"));
  // The lower limit of 0.1 dB keeps the step positive, so a sweep asked for here cannot stand
  // still at one level.
  stepDb = Spin(this, 0.1, 20, kDefaultStepDb, 1, 0.5, QStringLiteral(" dB"),
                QStringLiteral("How much each step rises over the one before"));
  stepSeconds = Spin(this, 0.1, 10, kDefaultSeconds, 2, 0.1, QStringLiteral(" s"),
                     QStringLiteral("How long each step plays; its middle is measured"));
  tones = Line(this, "LinearityTones");
  measure = new QPushButton(QStringLiteral("&Measure"), this);
  // A signal connected to a signal: the click is passed on as it is, and whoever owns the devices
  // decides what to run.
  connect(measure, &QPushButton::clicked, this, &TLinearityView::measureClicked);
}

QWidget* TLinearityView::MakeResultArea() {
  auto* split = new QSplitter(Qt::Horizontal, this);
  auto* left = new QWidget(split);
  table = new QTableWidget(0, static_cast<int>(kColumns.size()), left);
  table->setObjectName(QStringLiteral("LinearitySteps"));
  table->setHorizontalHeaderLabels(kColumns);
  table->verticalHeader()->hide();
  table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  // FillTable makes the table at least as wide as its columns, so this bar is not needed; without
  // that minimum width, columns could be cut off with no way to reach them.
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table->setToolTip(QStringLiteral(
      "IMD: the worse of the two sides; < x: within 3 dB of the step's floor, below x"));
  saveJson = new QPushButton(QStringLiteral("Save &JSON\u2026"), left);
  saveCsv = new QPushButton(QStringLiteral("Save &CSV\u2026"), left);
  savePlot = new QPushButton(QStringLiteral("Save &plot\u2026"), left);
  saveJson->setToolTip(
      QStringLiteral("The steps, the compression point and the intercept as "
                     "iqtone-linearity --json writes them"));
  saveCsv->setToolTip(QStringLiteral("The steps as iqtone-linearity --curve writes them"));
  savePlot->setToolTip(QStringLiteral("The plot as iqtone-linearity --plot writes it (PNG)"));
  // The three buttons share AskSave and differ in the words, the file filter and the member
  // function that does the writing.
  connect(saveJson, &QPushButton::clicked, this, [this] {
    AskSave(QStringLiteral("the result"), QStringLiteral("JSON (*.json)"),
            &TLinearityView::SaveJson);
  });
  connect(saveCsv, &QPushButton::clicked, this, [this] {
    AskSave(QStringLiteral("the steps"), QStringLiteral("CSV (*.csv)"), &TLinearityView::SaveCsv);
  });
  connect(savePlot, &QPushButton::clicked, this, [this] {
    AskSave(QStringLiteral("the plot"), QStringLiteral("PNG images (*.png)"),
            &TLinearityView::SavePlot);
  });
  auto* saves = new QHBoxLayout;
  saves->addWidget(saveJson);
  saves->addWidget(saveCsv);
  saves->addWidget(savePlot);
  saves->addStretch(1);
  auto* column = new QVBoxLayout(left);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(table, 1);
  column->addLayout(saves);
  plot = new TLinearityPlot(split);
  // The order of these two calls fixes the indexes used below: 0 is the table with its buttons, 1
  // the plot. Equal factors share any extra width evenly.
  split->addWidget(left);
  split->addWidget(plot);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 1);
  return split;
}

// Keeps the tones for the next Sweep() and says where they came from. The label rounds to one
// decimal, as in "Two tones at 700.0 and 1900.0 Hz", while the members keep the full values.
void TLinearityView::SetBenchTones(const std::optional<std::pair<double, double>>& bench) {
  f1Hz_ = bench ? bench->first : kDefaultLowerHz;
  f2Hz_ = bench ? bench->second : kDefaultUpperHz;
  const QString hz =
      QStringLiteral("Two tones at %1 and %2 Hz").arg(f1Hz_, 0, 'f', 1).arg(f2Hz_, 0, 'f', 1);
  tones->setText(bench ? hz + QStringLiteral(", the bench's")
                       : hz + QStringLiteral(": the bench plays no two tones, so the defaults"));
}

// The tones are those of the last SetBenchTones call, so the owner must call it again when the
// bench changes; the levels and the step time are read from the boxes at this moment.
linearity::LiveRequest TLinearityView::Sweep() const {
  linearity::LiveRequest r;
  r.f1Hz = f1Hz_;
  r.f2Hz = f2Hz_;
  r.fromDbfs = from->value();
  r.toDbfs = to->value();
  r.stepDb = stepDb->value();
  r.stepSeconds = stepSeconds->value();
  return r;
}

// The reason is used only while the button is disabled; when it is allowed, the tooltip says what
// a click does.
void TLinearityView::SetMeasureAllowed(bool allowed, const QString& why) {
  measure->setEnabled(allowed);
  measure->setToolTip(allowed ? QStringLiteral("Play the stepped two-tone on the bench's Output "
                                               "and measure what its Input records")
                              : why);
}

// Takes the result off the screen but leaves run_ and the status line alone, so a caller that
// clears must set the status itself, as ShowFailure does.
void TLinearityView::Clear() {
  measured_ = false;
  table->setRowCount(0);
  compression->clear();
  intercept->clear();
  plot->SetResult(nullptr, {});
  for (QPushButton* b : {saveJson, saveCsv, savePlot}) b->setEnabled(false);
}

// The run is copied into run_ first because everything below, Title() and FillTable() included,
// reads it from there.
void TLinearityView::ShowResult(const linearity::LiveResult& result) {
  run_ = result;
  measured_ = true;
  // The report's first two lines: the sweep and the small-signal gain.
  const QStringList head =
      QString::fromStdString(linearity::TextReport(run_->plan, run_->result, run_->source))
          .split(QLatin1Char('\n'));
  // mid() takes what there is, so a report of fewer than two lines is shown whole.
  status->setText(head.mid(0, 2).join(QLatin1Char('\n')));
  compression->setText(QString::fromStdString(linearity::CompressionLine(run_->result)));
  intercept->setText(QString::fromStdString(linearity::InterceptLine(run_->result)));
  FillTable();
  // The plot gets the address of the view's own copy, not of the argument, which may be gone by
  // the next repaint.
  plot->SetResult(&run_->result, Title().toStdString());
  for (QPushButton* b : {saveJson, saveCsv, savePlot}) b->setEnabled(true);
}

// Clear() comes first, so the plot has let go of the old result and measured_ is false before run_
// changes. The failed run is then available from LastRun() but cannot be saved.
void TLinearityView::ShowFailure(const QString& line, const linearity::LiveResult& result) {
  Clear();
  run_ = result;
  status->setText(line);
}

void TLinearityView::FillTable() {
  const auto& steps = run_->result.steps;
  table->setRowCount(static_cast<int>(steps.size()));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::vector<std::string> cells = linearity::StepCells(steps[i]);
    // Bounded by both the cells and the headings, so a cell beyond the last heading is dropped.
    for (std::size_t c = 0; c < cells.size() && c < static_cast<std::size_t>(kColumns.size());
         ++c) {
      auto* item = new QTableWidgetItem(QString::fromStdString(cells[c]));
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      // The table takes ownership of the item and deletes the one it replaces, so filling it again
      // for a new run leaks nothing.
      table->setItem(static_cast<int>(i), static_cast<int>(c), item);
    }
  }
  // The whole row in view: the plot takes what is left.
  table->resizeColumnsToContents();
  // Both frame edges and the vertical bar are counted even if no bar shows, so that its appearing
  // does not cover the last column. With a frame of 1, a bar of 15 and eleven columns of 60, the
  // width is 2 + 15 + 660 = 677.
  int width = 2 * table->frameWidth() + table->verticalScrollBar()->sizeHint().width();
  for (int c = 0; c < table->columnCount(); ++c) width += table->columnWidth(c);
  table->setMinimumWidth(width);
}

// Needs a stored run: ShowResult calls it after setting run_, SavePlot after testing measured_.
QString TLinearityView::Title() const {
  return QStringLiteral("Linearity of ") + QString::fromStdString(run_->source);
}

// The test is on measured_ and not on run_, because after a failure run_ holds a run with no
// result to save.
QString TLinearityView::SaveJson(const QString& path) const {
  if (!measured_) return QStringLiteral("nothing measured yet");
  return Written(path, linearity::JsonReport(run_->plan, run_->result, run_->source));
}

QString TLinearityView::SaveCsv(const QString& path) const {
  if (!measured_) return QStringLiteral("nothing measured yet");
  return Written(path, linearity::CurveCsv(run_->result));
}

QString TLinearityView::SavePlot(const QString& path) const {
  if (!measured_) return QStringLiteral("nothing measured yet");
  std::string error;
  std::string png = linearity::EncodeLinearityPlot(run_->result, Title().toStdString(), error);
  // If encoding fails, its error is returned and no file is touched.
  if (!error.empty()) return QString::fromStdString(error);
  return Written(path, std::move(png));
}

// Asks for a path, runs the given save method on it and shows the error if there is one. A
// cancelled dialog returns an empty path and changes nothing.
void TLinearityView::AskSave(const QString& what, const QString& filter,
                             QString (TLinearityView::*save)(const QString&) const) {
  QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save ") + what, dir_, filter);
  if (path.isEmpty()) return;
  // The filter's extension when none is typed: the plot must be a .png, as the program's is.
  const QString suffix = filter.section(QStringLiteral("*."), 1).section(QLatin1Char(')'), 0, 0);
  if (QFileInfo(path).suffix().isEmpty()) path += QLatin1Char('.') + suffix;
  // Remembered before the save is tried, so the next dialog opens in this folder even if the write
  // fails.
  dir_ = QFileInfo(path).absolutePath();
  const QString error = (this->*save)(path);
  if (!error.isEmpty()) QMessageBox::warning(this, QStringLiteral("Linearity"), error);
}
