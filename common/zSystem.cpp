/*
 * Runs czmq's process-wide set-up once, whichever thread calls first.
 */
#include "common/zSystem.h"

#include <czmq.h>

#include <mutex>

void zSystem_setUp() {
  static std::once_flag once;
  std::call_once(once, [] { zsys_init(); });
}
