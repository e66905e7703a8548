/*
 * Counts the live holds. While any hold exists, the signal handler, through StopHold_Take, notes
 * the first stop signal instead of acting on it. The last hold to end clears that note and raises
 * the signal again.
 */
#include "recovery/StopHold.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> gHolds{0};
std::atomic<int> gNoted{0};  // the signal held, 0 for none

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

}  // namespace

StopHold::StopHold() { gHolds.fetch_add(1); }

StopHold::~StopHold() {
  // fetch_sub returns the count before the decrement, so only the hold that takes it from 1 to 0
  // goes on. By then the count is zero, so StopHold_Take refuses and the raised signal reaches the
  // handler as an unheld stop.
  if (gHolds.fetch_sub(1) != 1) return;
  const int signal = gNoted.exchange(0);
  if (signal != 0) ::raise(signal);
}

bool StopHold::requested() { return gNoted.load() != 0; }

bool StopHold_Take(int signal) {
  if (gHolds.load() == 0) return false;
  int none = 0;
  if (!gNoted.compare_exchange_strong(none, signal)) return false;
  static const char kText[] = "\nStopping: the chip is brought back to command mode first\n";
  const ssize_t written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)written;
  return true;
}
