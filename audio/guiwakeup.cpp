/*
 * Carries wake-ups in an eventfd's counter: wake() adds one, the notifier fires while the count is
 * above zero, and clear() reads it back to zero, so three wakes before a clear() take one read.
 */
#include "audio/guiwakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

bool GuiWakeup::open(std::function<void()> onWake) {
  close();
  fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) return false;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   std::move(onWake));
  return true;
}

void GuiWakeup::close() {
  // The notifier goes before the descriptor it watches is closed.
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void GuiWakeup::wake() const {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void GuiWakeup::clear() const {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
}
