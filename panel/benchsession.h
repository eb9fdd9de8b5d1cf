// One open test bench wired to the generator it takes over: the bench window, the monitor that
// feeds its spectrum and readouts from the frames played, its output device list, and its
// settings handed to the generator. It lives as long as the bench window (it is its child).
#pragma once

#include <QObject>

class PlaybackSupervisor;
class TBenchMonitor;
class TBenchWindow;
class TGeneratorControl;

class TBenchSession : public QObject {
  Q_OBJECT

 public:
  // Opens a bench window (deleted when closed) as a child window of parent, and hands the
  // generator the bench's settings. The caller shows the window.
  TBenchSession(TGeneratorControl* generator, PlaybackSupervisor* supervisor, QWidget* parent);

  TBenchWindow* Window() const { return window_; }
  TBenchMonitor* Monitor() const { return monitor_; }

 private:
  void ShowDevices();

  TGeneratorControl* generator_;
  PlaybackSupervisor* supervisor_;
  TBenchWindow* window_;
  TBenchMonitor* monitor_;
};
