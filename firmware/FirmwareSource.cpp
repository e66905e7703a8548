/*
 * Opens the store, takes the module and store-folder locks, and loads the bird file a run sends.
 * _createUpdaterStore turns a failed store construction into a shown message and an empty pointer.
 * Both lock helpers wrap StoreLock::Within with a bounded wait and a waiting message, and give a
 * reason when the lock is not held. load_bird either loads the given file after IsReadableFile
 * accepts it, or reads the build's stored file through _stored_build, which refuses a descriptor
 * naming another build. With download on, a failed read leads to Download_Firmware and a second
 * read of the build actually stored.
 */
#include "firmware/FirmwareSource.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "firmware/ModuleLock.h"
#include "firmware/UpdaterText.h"

namespace {

constexpr UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

// The reason a lock file could not be opened or locked.
const char* _lock_failure(int reason) { return reason == EINVAL ? "it is not a regular file" : std::strerror(reason); }

}  // namespace

using namespace UpdaterRoutines;

FirmwareSource::FirmwareSource(std::string url, std::string root, UpdaterDisplayInterface& userDisplay)
    : serverUrl(std::move(url)), storeDir(std::move(root)), display(userDisplay) {}

std::unique_ptr<UpdaterStore> UpdaterRoutines::_createUpdaterStore(UpdaterDisplayInterface& display,
                                                                   const std::string& root, const char* caller) {
  // Only std::runtime_error and types derived from it become a message here; any other exception
  // reaches the caller.
  try {
    return std::make_unique<UpdaterStore>(root.c_str());
  } catch (const std::runtime_error& failure) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                    caller, failure.what());
    return nullptr;
  }
}

std::optional<StoreLock> UpdaterRoutines::_lock_module_update(UpdaterDisplayInterface& display, uint32_t serialNumber) {
  const std::string path = ModuleLock::PathFor(serialNumber);
  // Cast to long so that it matches the %ld in both messages.
  const auto seconds = static_cast<long>(kModuleLockWait.count());
  StoreLock updating = StoreLock::Within(ModuleLock::OpenShared(path), kModuleLockWait, [&] {
    display.message(kInfo, "Waiting for another run on module [%08X] (at most %ld s)", serialNumber, seconds);
  });
  // The lock moves into the optional, so it stays held for as long as the caller keeps the result.
  if (updating.held()) return std::optional<StoreLock>(std::move(updating));
  // Busy means another run still held the lock when the wait ran out; otherwise reason() is an
  // error code, and EINVAL is worded as a lock file that is not a regular file.
  if (updating.busy()) {
    display.message(kError, "Another run on module [%08X] still holds it after %ld s: nothing was sent", serialNumber,
                    seconds);
  } else {
    display.message(kError, "Could not take the update lock of module [%08X] (%s): %s", serialNumber, path.c_str(),
                    _lock_failure(updating.reason()));
  }
  return std::nullopt;
}

std::optional<StoreLock> UpdaterRoutines::_lock_store_folder(UpdaterDisplayInterface& display,
                                                             const UpdaterStoreItem& device, uint32_t serialNumber,
                                                             std::string* why, bool* busy) {
  const std::string path = device.PathOf(STORE_LOCK_FILE);
  const auto seconds = static_cast<long>(kStoreLockWait.count());
  // O_NOFOLLOW refuses a symbolic link as the lock file; O_CREAT makes the file with mode 0644 the
  // first time.
  StoreLock lock =
      StoreLock::Within(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644), kStoreLockWait, [&] {
        display.message(kInfo,
                        "Waiting for another run using the store of module [%08X] "
                        "(at most %ld s)",
                        serialNumber, seconds);
      });
  if (lock.held()) return std::optional<StoreLock>(std::move(lock));
  // busy may be null, but why is written without a check and must point to a string.
  if (busy) *busy = lock.busy();
  if (lock.busy()) *why = "another run still held its lock " + path + " after " + std::to_string(seconds) + " s";
  else *why = "its lock " + path + " cannot be taken: " + _lock_failure(lock.reason());
  return std::nullopt;
}

namespace {

// A stored file is read by its build number: its descriptor, where it has one, must name that
// build, or another build than the one asked for would be sent (a file put there by hand, or by an
// older release of the program).
BirdFile _stored_build(const UpdaterStoreItem& device, uint32_t build) {
  BirdFile bird = device.ReadBirdFile(build_file_name(build).c_str());
  // A file with no descriptor is accepted under any build number, since only a present descriptor
  // is compared.
  if (!bird.FindBlocks(BirdFile::BLOCK_DESCRIPTOR).empty() && bird.GetBuild() != build) {
    throw std::runtime_error("the stored file " + device.PathOf(build_file_name(build).c_str()) + " is build " +
                             std::to_string(bird.GetBuild()) + " (version " + bird.GetVersion() + "), not build " +
                             std::to_string(build));
  }
  return bird;
}

}  // namespace

BirdFile FirmwareSource::load_bird(const char* verb, std::string file, uint32_t serialNumber, uint32_t build,
                                   bool download) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDir, "load_bird");
  // An empty BirdFile has a blockCount of 0.
  if (!store) return BirdFile();
  if (!file.empty()) {
    display.message(kInfo, "%s from Birdfile: %s", verb, file.c_str());
    std::string why;
    // Checked before the constructor opens the path, so a FIFO or a device never blocks the load.
    if (!BirdFile::IsReadableFile(file.c_str(), &why)) throw BirdFileError(file + " is " + why);
    return BirdFile(file.c_str());
  }
  UpdaterStoreItem device = store->AddDevice(serialNumber);
  display.message(kInfo, "%s firmware with build: %u", verb, build);
  try {
    return _stored_build(device, build);
  } catch (const BirdFileError& failure) {
    if (!download) throw std::runtime_error(std::string("Error reading birdfile: ") + failure.reason());
  } catch (const std::runtime_error& failure) {
    if (!download) throw std::runtime_error(std::string("Error reading birdfile: ") + failure.what());
  }
  display.message(kInfo, "Downloading firmware build %u", build);
  // The download may store another build than the one asked for (the server's newest when the
  // asked one is 0): read the one it stored, not a stale file of the asked number.
  const uint32_t stored = Download_Firmware(serialNumber, std::to_string(build), false, false);
  // For example, asking for build 0 when the server stores 1234 reads 1234.bird. A failed download
  // (0) reads the asked build once more, and any failure of that read propagates.
  if (stored != 0) build = stored;
  return _stored_build(device, build);
}
