// The calibration profile in the bench's I/Q correction group: which profile is in use, and
// Load…, Save… and Clear. A profile is measured at one rate, so only a profile of the bench's
// rate loads, and a change of rate lets the one in use go. A file that cannot be used is said
// in one line and changes nothing.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>

#include "dsp/precise.h"
#include "measure/loopprofile.h"

class QLabel;
class QPushButton;

class TProfileControl : public QWidget {
  Q_OBJECT

 public:
  explicit TProfileControl(QWidget* parent = nullptr);

  // Each returns the line that says why it could not (empty when done).
  QString Load(const QString& path);
  QString Save(const QString& path) const;
  void Clear();

  // The correction of the profile in use (null: none), and the file it came from.
  std::shared_ptr<const iqtone::dsp::RightChannelCorrection> Correction() const {
    return correction_;
  }
  QString Path() const { return path_; }
  void SetRate(std::int32_t rate);

  QLabel* name = nullptr;
  QPushButton* load = nullptr;
  QPushButton* save = nullptr;
  QPushButton* clear = nullptr;

 signals:
  void correctionChanged();

 private:
  void AskLoad();
  void AskSave();
  void Show();

  std::int32_t rate_ = 48000;
  std::optional<iqtone::measure::CalibrationProfile> profile_;
  std::shared_ptr<const iqtone::dsp::RightChannelCorrection> correction_;
  QString path_;
};
