// Ctrl-C while a stream is read: the reading ends and what came so far is measured.
#pragma once

#include <signal.h>

namespace iqtone::analyze {

// While one of these lives, Ctrl-C sets a flag instead of ending the program; the previous
// disposition is back once it goes.
class InterruptToStop {
 public:
  // cut: a descriptor that Ctrl-C turns into /dev/null (-1: none). libsndfile retries a read
  // that a signal interrupts, so a stream it reads must reach its end instead.
  explicit InterruptToStop(int cut = -1);
  ~InterruptToStop();
  InterruptToStop(const InterruptToStop&) = delete;
  InterruptToStop& operator=(const InterruptToStop&) = delete;
  bool Interrupted() const;

 private:
  struct sigaction previous_ {};
};

}  // namespace iqtone::analyze
