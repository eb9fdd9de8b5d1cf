// Tells when a window's native window has been destroyed by someone else: `xdotool windowclose`,
// a window manager's clean-up, a client that kills windows. X then sends no close request, and
// the toolkit goes on as if the window were still on screen, so a program that ends when its
// window closes would go on running (and playing) with nothing to see or close.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

class QWidget;

class TNativeWindowWatch : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  // Watches the top-level window `window` for as long as it lives (it owns the watch).
  explicit TNativeWindowWatch(QWidget* window);
  ~TNativeWindowWatch() override;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 signals:
  // The native window is gone while the window still counts as shown.
  void destroyedFromOutside();

 private:
  QWidget* FWindow;
};
