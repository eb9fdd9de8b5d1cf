#include "panel/profilecontrol.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

namespace {

const QString kFilter = QStringLiteral("Calibration profiles (*.json);;All files (*)");

}  // namespace

TProfileControl::TProfileControl(QWidget* parent) : QWidget(parent) {
  name = new QLabel(this);
  name->setObjectName(QStringLiteral("ProfileName"));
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
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addWidget(load);
  buttons->addWidget(save);
  buttons->addWidget(clear);
  auto* all = new QVBoxLayout(this);
  all->setContentsMargins(0, 0, 0, 0);
  all->addWidget(name);
  all->addLayout(buttons);
  connect(load, &QPushButton::clicked, this, &TProfileControl::AskLoad);
  connect(save, &QPushButton::clicked, this, &TProfileControl::AskSave);
  connect(clear, &QPushButton::clicked, this, &TProfileControl::Clear);
  Show();
}

QString TProfileControl::Load(const QString& path) {
  const iqtone::measure::ProfileReading read =
      iqtone::measure::ReadProfile(QFile::encodeName(path).toStdString(), rate_);
  if (!read.profile) return QString::fromStdString(read.error);
  profile_ = read.profile;
  correction_ = iqtone::measure::CorrectionFrom(*profile_);
  path_ = path;
  Show();
  emit correctionChanged();
  return {};
}

QString TProfileControl::Save(const QString& path) const {
  if (!profile_) return QStringLiteral("No profile is in use.");
  QSaveFile file(path);
  const std::string text = iqtone::measure::ProfileToJson(*profile_);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.commit()) {
    return QStringLiteral("%1 could not be written: %2").arg(path, file.errorString());
  }
  return {};
}

void TProfileControl::Clear() {
  const bool had = correction_ != nullptr;
  profile_.reset();
  correction_.reset();
  path_.clear();
  Show();
  if (had) emit correctionChanged();
}

void TProfileControl::SetRate(std::int32_t rate) {
  if (rate == rate_) return;
  rate_ = rate;
  if (profile_ && profile_->rate != rate) Clear();
}

void TProfileControl::AskLoad() {
  const QString path = QFileDialog::getOpenFileName(
      this, QStringLiteral("Load a calibration profile"), path_, kFilter);
  if (path.isEmpty()) return;
  const QString error = Load(path);
  if (!error.isEmpty()) {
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

void TProfileControl::Show() {
  if (!profile_) {
    name->setText(QStringLiteral("No profile"));
    name->setToolTip(QStringLiteral("No calibration profile is applied"));
  } else {
    name->setText(QStringLiteral("Profile: %1").arg(QFileInfo(path_).fileName()));
    name->setToolTip(QStringLiteral("%1\nmeasured %2 at %3 Hz, %4 to %5")
                         .arg(path_, QString::fromStdString(profile_->created))
                         .arg(profile_->rate)
                         .arg(QString::fromStdString(profile_->output),
                              QString::fromStdString(profile_->input)));
  }
  save->setEnabled(profile_.has_value());
  clear->setEnabled(profile_.has_value());
}
