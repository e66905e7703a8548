// How the update and the recovery roads reach the store and keep other runs out: the store
// opened at its root folder, the lock of a module's whole update (in the machine's shared lock
// folder, ModuleLock) and the lock of a device folder while its files and settings change
// (STORE_LOCK_FILE). Each runs on the calling thread and tells the user through the display.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "console/UpdaterDisplayInterface.h"
#include "store/ModuleLock.h"
#include "store/UpdaterStore.h"

namespace StoreAccess {

// Opens the store at root. When that fails, shows "Failed to Create UpdaterStore in: <caller> -
// Exception: <why>" and returns an empty pointer; the caller then gives up without a further
// message.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& root,
                                                  const char* caller);

// How long a run waits for another run on the same module (an update takes about a minute) and
// for another run's change of a store folder (a download's file and settings take moments).
inline constexpr std::chrono::seconds kModuleLockWait{90};
inline constexpr std::chrono::seconds kStoreLockWait{15};

// One update or recovery of a module at a time, whichever user runs it, from whichever store and
// by whichever road: two would interleave what they send and leave the module with neither
// image. Takes the module's lock in the machine's shared lock folder (ModuleLock), waiting at
// most kModuleLockWait and saying so, for as long as the result lives; a module this run holds
// already is held again at once (ModuleHold). Empty, shown with the reason, when it cannot be
// had.
std::optional<ModuleHold> _lock_module_update(UpdaterDisplayInterface& display, uint32_t serialNumber);

// The device folder's store lock, held while its files and settings change: waits at most
// kStoreLockWait for another run, saying so. Empty when it cannot be had, with why (not shown:
// the caller says what could not be done) and, when given, whether another run held it.
std::optional<StoreLock> _lock_store_folder(UpdaterDisplayInterface& display, const UpdaterStoreItem& device,
                                            uint32_t serialNumber, std::string* why, bool* busy = nullptr);

}  // namespace StoreAccess
