// Where a run's firmware comes from, for the update and the recovery roads alike: the update
// server at its base URL and the per-user store under its root folder. It downloads builds into
// the store, lists the builds of either and loads the bird file a road sends; no module is
// contacted. Every operation opens the store anew and releases it before it returns, runs on
// the calling thread (a download hands its one server request to a worker thread of its own)
// and tells the user through the display.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "firmware/BirdFile.h"
#include "firmware/Fingerprint.h"
#include "firmware/UpdaterDisplayInterface.h"
#include "firmware/UpdaterStore.h"

class FirmwareSource {
 public:
  using BuildList = std::map<std::string, std::string>;

  // A stored build is "<decimal build><BIRD_FILE_EXTENSION>" in the device's store folder.
  static constexpr const char* BIRD_FILE_EXTENSION = ".bird";
  // The serial number that stands for none: its store entry holds the default recovery image,
  // and a freshly started live loader may answer under it.
  static constexpr uint32_t DEFAULT_SERIAL_NUMBER = 0xDEADDEAD;

  // Copies both texts; the display is used, not owned, and must outlive the source.
  FirmwareSource(std::string serverUrl, std::string storeDir, UpdaterDisplayInterface& display);
  FirmwareSource(const FirmwareSource&) = delete;
  FirmwareSource& operator=(const FirmwareSource&) = delete;

  const std::string& ServerUrl() const { return serverUrl; }
  const std::string& StoreDir() const { return storeDir; }
  UpdaterDisplayInterface& Display() const { return display; }

  // Fetches a build's bird file for the serial number into the device's store folder and notes
  // it as "LATEST_DOWNLOAD". An empty build means the server's newest; override skips the check
  // against the server's build list; noCal is passed to the build request. The build number
  // stored, 0 on failure (each failure is shown).
  uint32_t Download_Firmware(uint32_t serialNumber, std::string build, bool override, bool noCal);
  // The same for the module the server knows by this chip fingerprint; a build that is empty or
  // not a number means the build the server names.
  uint32_t Download_Firmware(Fingerprint fingerprint, std::string build, bool override);
  // The builds the server offers (build number text -> version text); empty on failure.
  BuildList Get_BuildList(uint32_t serialNumber);
  // The same, telling apart a server that answered (answered true, the list possibly empty) from
  // a request that failed (answered false, shown).
  BuildList Get_BuildList(uint32_t serialNumber, bool& answered);
  // The builds in the store (name up to ".bird" -> the file's version text, or empty); empty
  // when the store or the device's folder is missing.
  BuildList Get_BuildListLocal(uint32_t serialNumber);

  // Loads the bird file to send: the file when one is given, else the build's file from the
  // device's store entry (made when missing). With download on, a build that is not kept is
  // fetched first, and the build the download stored is the one read. A stored file that is not
  // the build of its name is refused. Shows "<verb> ...". Throws BirdFileError when the file
  // given does not load, std::runtime_error with the reason when no stored file does; an empty
  // BirdFile without a store.
  BirdFile load_bird(const char* verb, std::string file, uint32_t serialNumber, uint32_t build, bool download);

 protected:
  std::string serverUrl;
  std::string storeDir;
  UpdaterDisplayInterface& display;
};

namespace UpdaterRoutines {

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
// most kModuleLockWait and saying so, for as long as the result lives; empty, shown with the
// reason, when it cannot be had.
std::optional<StoreLock> _lock_module_update(UpdaterDisplayInterface& display, uint32_t serialNumber);

// The device folder's store lock, held while its files and settings change: waits at most
// kStoreLockWait for another run, saying so. Empty when it cannot be had, with why (not shown:
// the caller says what could not be done) and, when given, whether another run held it.
std::optional<StoreLock> _lock_store_folder(UpdaterDisplayInterface& display, const UpdaterStoreItem& device,
                                            uint32_t serialNumber, std::string* why, bool* busy = nullptr);

// Whether the server's build list for the serial number holds the build (keys compared as
// numbers; a key that is not a number counts as 0). False when the list cannot be had.
bool _valid_build(uint32_t serialNumber, uint32_t build, const std::string& url);

}  // namespace UpdaterRoutines
