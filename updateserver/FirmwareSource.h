// Where a run's firmware comes from, for the update and the recovery roads alike: the update
// server at its base URL and the per-user store under its root folder. It downloads builds into
// the store, lists the builds of either and loads the bird file a road sends; no module is
// contacted. Every operation opens the store anew and releases it before it returns, runs on
// the calling thread (a download hands its one server request to a worker thread of its own)
// and tells the user through the display.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "console/UpdaterDisplayInterface.h"
#include "firmware/BirdFile.h"
#include "firmware/Fingerprint.h"

class FirmwareSource {
 public:
  using BuildList = std::map<std::string, std::string>;
  // What a road needs of a downloaded file beyond being the build asked for: why the file (a
  // copy loaded for the check, which it may change in memory) does not suit, or empty.
  using FileCheck = std::function<std::string(BirdFile&)>;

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
  // against the server's build list; noCal is passed to the build request. A file that is not the
  // build asked for, names another module, or fails the check given, is not stored. The build
  // number stored, 0 on failure (each failure is shown).
  uint32_t Download_Firmware(uint32_t serialNumber, std::string build, bool override, bool noCal,
                             const FileCheck& check = {});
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
  // the build of its name is refused; a download must also pass the check given. Shows "<verb>
  // ...". Throws BirdFileError when the file given does not load, std::runtime_error with the
  // reason when no stored file does; an empty BirdFile without a store.
  BirdFile load_bird(const char* verb, std::string file, uint32_t serialNumber, uint32_t build, bool download,
                     const FileCheck& check = {});

 private:
  std::string serverUrl;
  std::string storeDir;
  UpdaterDisplayInterface& display;
};
