#include "panel/nativewindowwatch.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QWidget>

TNativeWindowWatch::TNativeWindowWatch(QWidget* window) : QObject(window), FWindow(window) {
  QCoreApplication::instance()->installNativeEventFilter(this);
}

TNativeWindowWatch::~TNativeWindowWatch() {
  if (QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

bool TNativeWindowWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  // Only X reports a window destroyed behind the toolkit's back; other platforms close windows
  // through the toolkit.
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & ~0x80) != XCB_DESTROY_NOTIFY) return false;
  const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
  // A window closed the ordinary way is hidden first, and one the toolkit destroys itself has
  // no id any more by the time the server reports it.
  if (FWindow->isVisible() && FWindow->internalWinId() != 0 &&
      destroyed->window == static_cast<xcb_window_t>(FWindow->internalWinId())) {
    emit destroyedFromOutside();
  }
  return false;
}
