// Stop signals (Ctrl-C, a termination request, a hang-up) held off while a chip must not be left
// where it is: a chip cut off inside a RAM write waits for the rest of its bytes, deaf to every
// command, until it is reset. The program's signal handler asks StopHold_Take first; while a hold
// is in place it notes the stop and returns, and the road stops at its next safe point (the chip
// back in command mode, its echo on). When the last hold ends, a noted stop is raised again, and
// the handler ends the run as it would have. A second stop while one is noted is not held.
#pragma once

class StopHold {
 public:
  StopHold();
  ~StopHold();  // the last hold to end raises a noted stop again
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;

  // A stop came while held: the road should stop at its next safe point.
  static bool requested();
};

// For the signal handler (async-signal-safe): true when the stop is held and noted (the handler
// returns at once), false when nothing holds stops or a stop was noted already.
bool StopHold_Take(int signal);
