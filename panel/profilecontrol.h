// The calibration profile in the bench's I/Q correction group: which profile is in use, Load…,
// Save… and Clear, Calibrate… (run from outside, see TBenchCalibration) and the view of the
// image rejection it deals with. A profile is measured at one rate, so only a profile of the
// bench's rate is taken, and a change of rate lets the one in use go. A file that cannot be used
// is said in one line and changes nothing.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>

#include "dsp/precise.h"
#include "loopcal/report.h"
#include "measure/loopprofile.h"

class QDialog;
class QLabel;
class QPushButton;
class TImageCurveView;

class TProfileControl : public QWidget {
  Q_OBJECT

 public:
  explicit TProfileControl(QWidget* parent = nullptr);

  // Each returns the line that says why it could not (empty when done).
  QString Load(const QString& path);
  QString Save(const QString& path) const;
  void Clear();
  // Applies a profile just measured, named name, with what its check tones showed.
  QString Use(const iqtone::measure::CalibrationProfile& profile, const QString& name,
              const iqtone::calibrate::LiveCheck& check);

  // The correction of the profile in use (null: none), and the file it came from (empty for one
  // not loaded from a file).
  std::shared_ptr<const iqtone::dsp::RightChannelCorrection> Correction() const {
    return correction_;
  }
  QString Path() const { return path_; }
  // The profile in use, and the name it is shown by (its file's, or the calibration's).
  const std::optional<iqtone::measure::CalibrationProfile>& Profile() const { return profile_; }
  QString ShownName() const;
  void SetRate(std::int32_t rate);
  // Calibrate… is offered, or greyed with why as its tooltip.
  void SetCalibrateAllowed(bool allowed, const QString& why);

  // The image rejection the view shows for the profile in use: a calibration's check tones
  // before and after the correction, or a loaded profile's image before correction at its
  // points (the image its correction removes); nothing without a profile.
  struct ImageCurves {
    std::vector<iqtone::calibrate::PlotCurve> curves;
    std::string title;
  };
  ImageCurves Curves() const;
  // Opens (or raises) the view of Curves(); it follows the profile in use while open.
  TImageCurveView* ShowCurves();

  QLabel* name = nullptr;
  QPushButton* load = nullptr;
  QPushButton* save = nullptr;
  QPushButton* clear = nullptr;
  QPushButton* calibrate = nullptr;
  QPushButton* curve = nullptr;
  QPushButton* correct = nullptr;  // another program's stream, live (TCorrectDialog)

 signals:
  void correctionChanged();
  void calibrateClicked();
  void correctClicked();

 private:
  void AskLoad();
  void AskSave();
  void Show();
  void Take(const iqtone::measure::CalibrationProfile& profile);

  std::int32_t rate_ = 48000;
  std::optional<iqtone::measure::CalibrationProfile> profile_;
  std::shared_ptr<const iqtone::dsp::RightChannelCorrection> correction_;
  QString path_;
  // A profile measured in this bench: its name and its check.
  QString calibrated_;
  std::optional<iqtone::calibrate::LiveCheck> check_;
  QPointer<QDialog> curveDialog_;
  TImageCurveView* curveView_ = nullptr;
};
