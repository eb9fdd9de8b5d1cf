// Correct another program… in the test bench: the profile in use applied live between another
// program (an SDR program transmitting or receiving) and the card, through a virtual device
// that program chooses: the direction, the virtual device's name, the card (the bench's output
// or input devices), Start and Stop, and the corrector's state as it goes (running or waiting,
// the latency added, frames lost or repeated, the drift followed, each fault line).
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <optional>

#include "measure/loopprofile.h"
#include "panel/correctorprocess.h"
#include "panel/devicelist.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TCorrectDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kDefaultName = "iqtone-corrected";

  explicit TCorrectDialog(QWidget* parent = nullptr);

  // The profile in use (none: nullopt) with the name it is shown by, and the bench's rate.
  void SetProfile(const std::optional<iqtone::measure::CalibrationProfile>& profile,
                  const QString& name, std::int32_t rate);
  // The bench's lists: the cards a transmit run plays on, and those a receive run records.
  void SetDevices(const DeviceList& outputs, const DeviceList& inputs);

  // Starts a run with what the controls say; false (the line shown) when it cannot.
  bool Start();
  void Stop();
  TCorrectorProcess& Corrector() { return corrector_; }

  QComboBox* direction = nullptr;
  QLineEdit* virtualName = nullptr;
  QComboBox* card = nullptr;
  QLabel* profileName = nullptr;
  QPushButton* start = nullptr;
  QPushButton* stop = nullptr;
  QLabel* state = nullptr;
  QPlainTextEdit* log = nullptr;

 private:
  void ShowCards();
  void ShowState();
  void Say(const QString& line);
  void Ended(const QString& line);
  // Empty when the profile in use can be applied at the bench's rate, else the reader's line.
  QString ProfileTrouble() const;

  std::optional<iqtone::measure::CalibrationProfile> profile_;
  QString profileShown_;
  QString why_;  // why the last run did not start or ended by itself
  std::int32_t rate_ = 48000;
  DeviceList outputs_, inputs_;
  TCorrectorProcess corrector_;
};
