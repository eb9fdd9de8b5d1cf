/*
 * Ends a blocked read on Ctrl-C. The handler reaches its state through file-wide variables, so one
 * InterruptToStop may live at a time: a second would reset the flag and overwrite the descriptors.
 */
#include "analyze/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

namespace iqtone::analyze {

namespace {

volatile sig_atomic_t interruptFlag = 0;
volatile sig_atomic_t cutFd = -1;
volatile sig_atomic_t nullFd = -1;

void OnInterrupt(int) {
  interruptFlag = 1;
  if (cutFd >= 0 && nullFd >= 0) ::dup2(nullFd, cutFd);  // async-signal-safe
}

}  // namespace

InterruptToStop::InterruptToStop(int cut) {
  interruptFlag = 0;
  if (cut >= 0) {
    nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    cutFd = cut;
  }
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns at once
  sigaction(SIGINT, &sa, &previous_);
}

InterruptToStop::~InterruptToStop() {
  // The old disposition returns first, so a late signal cannot use the descriptor closed below.
  sigaction(SIGINT, &previous_, nullptr);
  cutFd = -1;
  if (nullFd >= 0) ::close(nullFd);
  nullFd = -1;
}

bool InterruptToStop::Interrupted() const { return interruptFlag != 0; }

}  // namespace iqtone::analyze
