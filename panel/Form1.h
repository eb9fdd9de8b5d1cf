// The generator's main window: two START/STOP buttons, sliders for both tones' frequencies and
// amplitudes and for the right channel's delay, and the fields that show them. It owns the
// playback component and turns control movements into the generator's settings.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>

#include "engine/generatorrig.h"

class InputSession;
class PlaybackSupervisor;
class QAction;
class TBenchMonitor;
class TBenchWindow;
class TGeneratorControl;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class TAudioOut;
class TTrackBar;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // The layout is given at 120 pixels per inch. A scale of 0 or less takes the factor from the
  // screen's logical resolution (96 dpi gives 0.8); a positive scale is used as it is.
  // outputDevice: the sound output to play on (a device's name or description; empty: the
  // system's default).
  explicit TForm1(QWidget* parent = nullptr, double scale = 0.0,
                  const QString& outputDevice = QString());
  ~TForm1() override;

  double Scale() const { return FScale; }

  // Controls, in the order they are created.
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;
  QLabel* Label7 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button1 = nullptr;
  TTrackBar* TrackBar1 = nullptr;
  QLineEdit* FDSP = nullptr;
  TTrackBar* TrackBar2 = nullptr;
  TTrackBar* TrackBar3 = nullptr;
  QLineEdit* fdsp2 = nullptr;
  TTrackBar* TrackBar4 = nullptr;
  TTrackBar* deltrb = nullptr;
  QLineEdit* deledt = nullptr;
  TAudioOut* AudioOut1 = nullptr;

  // Not part of the fixed layout: one line that says what keeps the sound from playing (empty
  // while all is well), the context menu, and what keeps the playback going.
  QLabel* StatusLine = nullptr;
  QMenu* ContextMenu = nullptr;
  QMenu* OutputDeviceMenu = nullptr;
  PlaybackSupervisor* Supervisor = nullptr;
  // Lists the output devices in OutputDeviceMenu, the current one checked (done each time the
  // menu opens).
  void FillOutputDeviceMenu();

  // The one generator the window and the test bench share (what AudioOut1FillBuffer plays).
  TGeneratorControl* Generator = nullptr;
  // The three as remote control drives them.
  GeneratorRig Rig() { return {&AudioOut1, Supervisor, Generator}; }
  QAction* BenchAction = nullptr;    // "Test bench…"
  QAction* PreciseAction = nullptr;  // "Precise synthesis"
  QPointer<TBenchWindow> Bench;      // while the bench is open
  QPointer<TBenchMonitor> BenchMonitor;
  // Opens the test bench (or raises it), which takes over the generator until it is closed.
  void OpenBench();
  // What records the bench's input (null when the device has no sound server to record from),
  // and the input chosen (a source's name; empty: none), recorded while the bench is open.
  InputSession* Input = nullptr;
  void SetInputDevice(const QString& name) { FInputDevice = name; }
  QString InputDevice() const { return FInputDevice; }
  // Plays the window's own settings through the precise core (true) or the classic one.
  void SetPreciseSynthesis(bool on);
  // What the status line and the greyed controls say while the bench is in charge.
  static QString BenchInChargeText();
  // What the status line says while remote control is open (empty: it is not).
  void SetRemoteStatus(const QString& text);

  void FormCreate(QObject* Sender);
  void Button1Click(QObject* Sender);
  void Button2Click(QObject* Sender);
  void TrackBar1change(QObject* Sender);
  void TrackBar3Change(QObject* Sender);
  void TrackBar4Change(QObject* Sender);
  void TrackBar2change(QObject* Sender);
  void deltrbChange(QObject* Sender);
  bool AudioOut1FillBuffer(std::uint8_t* Buffer, std::int32_t& Size);

 signals:
  // The user picked an output device in the menu (a device name; empty: the default).
  void OutputDeviceChosen(const QString& name);
  // The user picked an input device in the bench (empty: none).
  void InputDeviceChosen(const QString& name);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void StartAudio();
  void ChooseOutputDevice(const QString& name);
  void ShowStatus(const QString& text);
  // A classic control moved (after its handler).
  void ClassicMoved();
  void BenchClosed();
  // Greys the classic controls while the bench is in charge, and says so.
  void SetClassicControlsEnabled(bool enabled);
  void StartClicked();
  void StopClicked();
  void ShowDelayAndDesign();

  double FScale = 1.0;
  QString FRemoteStatus;
  QString FInputDevice;
};
