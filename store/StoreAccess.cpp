/*
 * Helpers that make the update store and take the two locks a run needs, a module's lock shared
 * between runs and the lock file of a store folder, each waiting a bounded time. Each reports
 * through the display: a wait is announced once, and a failure is told as either another run still
 * holding the lock or the reason the lock file could not be opened or locked. They return null or
 * an empty optional on failure, and the store-folder helper also returns its reason text to the
 * caller.
 */
#include "store/StoreAccess.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "store/ModuleLock.h"

namespace {

// The reason a lock file could not be opened or locked.
const char* _lock_failure(int reason) { return reason == EINVAL ? "it is not a regular file" : std::strerror(reason); }

}  // namespace

std::unique_ptr<UpdaterStore> StoreAccess::_createUpdaterStore(UpdaterDisplayInterface& display,
                                                               const std::string& root, const char* caller) {
  try {
    // Only std::runtime_error turns into null here; any other exception reaches the caller.
    return std::make_unique<UpdaterStore>(root.c_str());
  } catch (const std::runtime_error& failure) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                    caller, failure.what());
    return nullptr;
  }
}

std::optional<ModuleHold> StoreAccess::_lock_module_update(UpdaterDisplayInterface& display, uint32_t serialNumber) {
  // The wait's count is shown with an "s" in every message below.
  const auto seconds = static_cast<long>(kModuleLockWait.count());
  // The callback runs only when the first try finds the lock held by another run.
  ModuleHold updating = ModuleHold::Take(serialNumber, kModuleLockWait, [&] {
    display.message(kInfo, "Waiting for another run on module [%08X] (at most %ld s)", serialNumber, seconds);
  });
  // The hold moves into the optional; the module's lock goes when the last hold of it is
  // destroyed.
  if (updating.held()) return std::optional<ModuleHold>(std::move(updating));
  if (updating.busy()) {
    display.message(kError, "Another run on module [%08X] still holds it after %ld s: nothing was sent", serialNumber,
                    seconds);
  } else {
    // The path is built again only for the message; an EINVAL reason reads as "it is not a regular
    // file".
    display.message(kError, "Could not take the update lock of module [%08X] (%s): %s", serialNumber,
                    ModuleLock::PathFor(serialNumber).c_str(), _lock_failure(updating.reason()));
  }
  return std::nullopt;
}

std::optional<StoreLock> StoreAccess::_lock_store_folder(UpdaterDisplayInterface& display,
                                                         const UpdaterStoreItem& device, uint32_t serialNumber,
                                                         std::string* why, bool* busy) {
  const std::string path = device.PathOf(STORE_LOCK_FILE);
  const auto seconds = static_cast<long>(kStoreLockWait.count());
  StoreLock lock =
      StoreLock::Within(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644), kStoreLockWait, [&] {
        display.message(kInfo,
                        "Waiting for another run using the store of module [%08X] "
                        "(at most %ld s)",
                        serialNumber, seconds);
      });
  if (lock.held()) return std::optional<StoreLock>(std::move(lock));
  // busy may be null and is written only on failure; why is always written then, so it must not be
  // null.
  if (busy) *busy = lock.busy();
  if (lock.busy()) *why = "another run still held its lock " + path + " after " + std::to_string(seconds) + " s";
  else *why = "its lock " + path + " cannot be taken: " + _lock_failure(lock.reason());
  return std::nullopt;
}
