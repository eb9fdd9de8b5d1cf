// How an audio thread tells the GUI thread that buffers are done: an eventfd written on the
// audio side (no lock, no allocation, a single system call that never blocks) and watched on the
// GUI side by a QSocketNotifier.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

class GuiWakeup {
 public:
  GuiWakeup() = default;
  GuiWakeup(const GuiWakeup&) = delete;
  GuiWakeup& operator=(const GuiWakeup&) = delete;
  ~GuiWakeup() { close(); }

  // GUI thread. onWake runs there after each wake(); false if no eventfd could be made.
  bool open(std::function<void()> onWake);
  // GUI thread, once nothing can call wake() any more.
  void close();
  // Any thread; does nothing while closed.
  void wake() const;
  // GUI thread: takes the wake-ups so far, so the notifier stays quiet until the next.
  void clear() const;

 private:
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};
