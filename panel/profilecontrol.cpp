/*
 * Holds the calibration profile in use and the correction computed from it, and lets the user
 * load, save, clear or view it. A profile comes in from a file through Load or from a finished
 * calibration through Use; both go through Take, then record where it came from, refresh the
 * widgets with Show and emit correctionChanged. A non-empty calibrated_ marks a profile that came
 * from a calibration; otherwise path_ names its file. A change of rate drops a profile made for
 * another rate. Running a calibration and correcting another program are left to whoever listens
 * to the signals.
 */
#include "panel/profilecontrol.h"

#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "fileio/output.h"
#include "panel/imagecurveview.h"

namespace {

const QString kFilter = QStringLiteral("Calibration profiles (*.json);;All files (*)");

}  // namespace

TProfileControl::TProfileControl(QWidget* parent) : QWidget(parent) {
  name = new QLabel(this);
  name->setObjectName(QStringLiteral("ProfileName"));
  // File names and calibration names are shown here, so the label must not read a "<" in them as
  // markup.
  name->setTextFormat(Qt::PlainText);
  name->setWordWrap(true);
  load = new QPushButton(QStringLiteral("Load\u2026"), this);
  load->setToolTip(QStringLiteral(
      "Apply a calibration profile (iqtone-calibrate -o) of this rate: the right channel "
      "corrected at every tone's own frequency, on top of the trims above"));
  save = new QPushButton(QStringLiteral("Save\u2026"), this);
  save->setToolTip(QStringLiteral("Write the profile in use to another file"));
  clear = new QPushButton(QStringLiteral("Clear"), this);
  clear->setToolTip(QStringLiteral("Play without the profile"));
  calibrate = new QPushButton(QStringLiteral("&Calibrate\u2026"), this);
  curve = new QPushButton(QStringLiteral("Image re&jection\u2026"), this);
  curve->setToolTip(QStringLiteral(
      "The image against frequency: before and after the correction at the last calibration's "
      "check tones, or the image a loaded profile's correction removes"));
  correct = new QPushButton(QStringLiteral("Correct another &program\u2026"), this);
  correct->setToolTip(QStringLiteral(
      "Apply the profile in use to another program's I/Q stream on its way to or from the card, "
      "through a virtual device that program chooses"));
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addWidget(load);
  buttons->addWidget(save);
  buttons->addWidget(clear);
  auto* more = new QHBoxLayout;
  more->setContentsMargins(0, 0, 0, 0);
  more->addWidget(calibrate);
  more->addWidget(curve);
  auto* other = new QHBoxLayout;
  other->setContentsMargins(0, 0, 0, 0);
  other->addWidget(correct);
  auto* all = new QVBoxLayout(this);
  all->setContentsMargins(0, 0, 0, 0);
  all->addWidget(name);
  all->addLayout(buttons);
  all->addLayout(more);
  all->addLayout(other);
  connect(load, &QPushButton::clicked, this, &TProfileControl::AskLoad);
  connect(save, &QPushButton::clicked, this, &TProfileControl::AskSave);
  connect(clear, &QPushButton::clicked, this, &TProfileControl::Clear);
  connect(calibrate, &QPushButton::clicked, this, &TProfileControl::calibrateClicked);
  connect(curve, &QPushButton::clicked, this, &TProfileControl::ShowCurves);
  connect(correct, &QPushButton::clicked, this, &TProfileControl::correctClicked);
  // Calibration starts out disabled until the owner allows it. Both calls need all the buttons and
  // the label to exist, so they close the constructor.
  SetCalibrateAllowed(false, QStringLiteral("Choose an Input first"));
  Show();
}

// The file is read before anything is changed, so an error leaves the profile in use as it was.
// Returns the error, empty on success.
QString TProfileControl::Load(const QString& path) {
  const iqtone::measure::ProfileReading read =
      iqtone::measure::ReadProfile(QFile::encodeName(path).toStdString(), rate_);
  if (!read.profile) return QString::fromStdString(read.error);
  Take(*read.profile);
  // Set after Take(), which clears it.
  path_ = path;
  Show();
  emit correctionChanged();
  return {};
}

// Takes over a calibration's result, unless the rate was changed while it ran: a profile measured
// at 48000 Hz is refused once the bench plays at 96000 Hz, and the old one stays. The name must
// not be empty, since an empty calibrated_ means a profile from a file. Here name is the parameter
// and hides the label.
QString TProfileControl::Use(const iqtone::measure::CalibrationProfile& profile,
                             const QString& name, const iqtone::calibrate::LiveCheck& check) {
  if (profile.rate != rate_) {
    return QStringLiteral("The calibration ran at %1 Hz, the bench now plays at %2 Hz")
        .arg(profile.rate)
        .arg(rate_);
  }
  Take(profile);
  calibrated_ = name;
  check_ = check;
  Show();
  emit correctionChanged();
  return {};
}

// Replaces the profile and its correction together, so the two always match, and forgets the old
// one's origin. The caller must then set path_, or calibrated_ and check_, and only afterwards
// call Show() and emit the signal.
void TProfileControl::Take(const iqtone::measure::CalibrationProfile& profile) {
  profile_ = profile;
  correction_ = iqtone::measure::CorrectionFrom(*profile_);
  path_.clear();
  calibrated_.clear();
  check_.reset();
}

QString TProfileControl::Save(const QString& path) const {
  if (!profile_) return QStringLiteral("No profile is in use.");
  // Through the writer every program shares: the file appears whole, keeps its mode and owner,
  // and a symlink or a FIFO is written through rather than replaced.
  const std::string error = iqtone::fileio::WriteAll(
      {{QFile::encodeName(path).toStdString(), iqtone::measure::ProfileToJson(*profile_)}});
  if (!error.empty()) return QString::fromLocal8Bit(error.c_str());
  return {};
}

// The signal is sent only if there was a correction to lose, and after the state and the widgets
// are up to date, so a listener finds no profile here.
void TProfileControl::Clear() {
  const bool had = correction_ != nullptr;
  profile_.reset();
  correction_.reset();
  path_.clear();
  calibrated_.clear();
  check_.reset();
  Show();
  if (had) emit correctionChanged();
}

void TProfileControl::SetRate(std::int32_t rate) {
  if (rate == rate_) return;
  rate_ = rate;
  // A profile of another rate is dropped, not converted: going from 48000 to 96000 Hz and back
  // leaves none in use. rate_ is set first because Clear() refreshes an existing curve window,
  // which is given that rate.
  if (profile_ && profile_->rate != rate) Clear();
}

void TProfileControl::AskLoad() {
  const QString path = QFileDialog::getOpenFileName(
      this, QStringLiteral("Load a calibration profile"), path_, kFilter);
  if (path.isEmpty()) return;
  const QString error = Load(path);
  if (!error.isEmpty()) {
    // Both texts go in with one arg() call, so a file name that happens to contain "%2" is shown
    // as it is and not filled in.
    QMessageBox::warning(this, QStringLiteral("Calibration profile"),
                         QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), error));
  }
}

void TProfileControl::AskSave() {
  const QString path = QFileDialog::getSaveFileName(
      this, QStringLiteral("Save the calibration profile"), path_, kFilter);
  if (path.isEmpty()) return;
  const QString error = Save(path);
  if (!error.isEmpty()) QMessageBox::warning(this, QStringLiteral("Calibration profile"), error);
}

void TProfileControl::SetCalibrateAllowed(bool allowed, const QString& why) {
  calibrate->setEnabled(allowed);
  calibrate->setToolTip(
      allowed ? QStringLiteral("Measure the loop from the Output to the Input and apply the "
                               "correction that nulls the image at every frequency")
              : why);
}

// Picks what the curve window shows. With a check from a calibration, its curves are drawn; check_
// is set only by Use, so a loaded profile gets a single curve computed from its own points. With
// no profile the list is empty and the title says so.
TProfileControl::ImageCurves TProfileControl::Curves() const {
  if (!profile_) return {{}, "No calibration profile in use"};
  if (check_) {
    return {iqtone::calibrate::CheckCurves(*check_),
            iqtone::calibrate::CheckTitle(profile_->output, profile_->input)};
  }
  return {{iqtone::calibrate::ImageBeforeCurve(profile_->points)},
          "Image of a clean tone that the profile's correction removes, " + profile_->output +
              " to " + profile_->input};
}

// The dialog is made at the first call and reused after that; closing it only hides it. It does
// not block the panel, so the profile can change while it is open.
TImageCurveView* TProfileControl::ShowCurves() {
  if (!curveDialog_) {
    curveDialog_ = new QDialog(this);
    curveDialog_->setObjectName(QStringLiteral("ImageCurveDialog"));
    curveDialog_->setWindowTitle(QStringLiteral("Image rejection"));
    curveView_ = new TImageCurveView(curveDialog_);
    auto* layout = new QVBoxLayout(curveDialog_);
    layout->addWidget(curveView_);
  }
  // Must follow the creation above: Show() passes the curves on only when the dialog exists, and a
  // new view would otherwise open empty.
  Show();
  curveDialog_->show();
  curveDialog_->raise();
  return curveView_;
}

// The calibration's name, or the file name without its folder: "cal/a.json" gives "a.json". Empty
// with no profile.
QString TProfileControl::ShownName() const {
  if (!profile_) return {};
  return calibrated_.isEmpty() ? QFileInfo(path_).fileName() : calibrated_;
}

// Brings the label, the buttons and the curve window in line with the profile. Each change of
// profile has to end here, or the panel would go on showing the old one.
void TProfileControl::Show() {
  if (!profile_) {
    name->setText(QStringLiteral("No profile"));
    name->setToolTip(QStringLiteral("No calibration profile is applied"));
  } else {
    const bool fromFile = calibrated_.isEmpty();
    name->setText(fromFile ? QStringLiteral("Profile: %1").arg(QFileInfo(path_).fileName())
                           : calibrated_);
    name->setToolTip(QStringLiteral("%1\nmeasured %2 at %3 Hz, %4 to %5")
                         .arg(fromFile ? path_ : calibrated_ + QStringLiteral(" (not saved)"),
                              QString::fromStdString(profile_->created))
                         .arg(profile_->rate)
                         .arg(QString::fromStdString(profile_->output),
                              QString::fromStdString(profile_->input)));
  }
  save->setEnabled(profile_.has_value());
  clear->setEnabled(profile_.has_value());
  curve->setEnabled(profile_.has_value());
  // Updated even while the dialog is hidden or the profile has just been cleared, so that no curve
  // of an earlier profile stays in it.
  if (curveDialog_) {
    const ImageCurves shown = Curves();
    curveView_->SetCurves(rate_, shown.curves, shown.title);
  }
}
