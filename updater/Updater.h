// The updater application's object: one per run, built by the command line, with one operation
// per command. It holds only the update server's base URL, the store's root folder and the
// display (in its FirmwareSource, to which it hands the downloads and the build lists, and
// from which the update road loads its bird file) and the recovery road's chip kind (in its
// Recovery, to which it hands the recovery operations); every operation opens the store anew, builds its own Module
// objects and releases everything before it returns. Operations run on the calling thread (a download hands its one
// server request to a worker thread of its own) and tell the user through the display.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/aError.h"
#include "common/discover.h"
#include "console/UpdaterDisplayInterface.h"
#include "firmware/Fingerprint.h"
#include "recovery/Recovery.h"
#include "updateserver/FirmwareSource.h"

// One module found by discovery, as the updater lists it. Every number is 0 and every text empty
// until a probe fills it.
struct DeviceInfo {
  DeviceInfo();

  linkSpec spec;                // how the module is reached
  uint16_t networkAddress = 0;  // I2C address behind a router; 0 for a module found directly
  uint32_t build = 0;           // firmware build; 0 when not read
  uint8_t versionMajor = 0;
  uint8_t versionMinor = 0;
  uint32_t versionPatch = 0;
  std::string modelName;
  std::string deviceName;  // the user-given name; empty when none was read
  aErr error = aErrNone;   // result of probing the module; aErrNone when every probe succeeded
};

// How far the run's update got, for a stop signal: once the module holds the new firmware the run
// is no failure, whatever then stops it; it may only leave the transfer unrecorded.
enum : int { MODULE_NOT_UPDATED = 0, MODULE_UPDATED_UNRECORDED = 1, MODULE_UPDATED_RECORDED = 2 };
extern volatile std::sig_atomic_t g_moduleUpdated;

class Updater {
 public:
  using BuildList = FirmwareSource::BuildList;
  static constexpr uint32_t DEFAULT_SERIAL_NUMBER = FirmwareSource::DEFAULT_SERIAL_NUMBER;

  // Copies both texts; the display is used, not owned, and must outlive the Updater.
  Updater(std::string serverUrl, std::string storeDir, UpdaterDisplayInterface& display);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  ~Updater();

  const std::string& ServerUrl() const { return source.ServerUrl(); }
  const std::string& StoreDir() const { return source.StoreDir(); }

  // FirmwareSource::Download_Firmware, Get_BuildList and Get_BuildListLocal.
  uint32_t Download_Firmware(uint32_t serialNumber, std::string build, bool override, bool noCal) {
    return source.Download_Firmware(serialNumber, std::move(build), override, noCal);
  }
  uint32_t Download_Firmware(Fingerprint fingerprint, std::string build, bool override) {
    return source.Download_Firmware(fingerprint, std::move(build), override);
  }
  BuildList Get_BuildList(uint32_t serialNumber) { return source.Get_BuildList(serialNumber); }
  BuildList Get_BuildList(uint32_t serialNumber, bool& answered) {
    return source.Get_BuildList(serialNumber, answered);
  }
  BuildList Get_BuildListLocal(uint32_t serialNumber) { return source.Get_BuildListLocal(serialNumber); }

  // Whether a firmware transfer may use the UEI byte-array path (off after construction).
  void Set_UEIBytes_Load(bool on) { ueiBytesLoad = on; }
  bool UEIBytesLoad() const { return ueiBytesLoad; }

  // Lists and probes the modules on one transport, or on USB and then TCPIP for UNSPECIFIED.
  // Every find stays in the list; a probe that failed leaves its result in `error`.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  // The modules that answer on the I2C bus of the router module with that serial number,
  // reached over the given transport (UNSPECIFIED: looked up, USB first). Empty when the router
  // is not found or cannot be reached; the router's routing to this host is off again on return.
  // Holds the router's lock for the scan and each module's while it probes it; a module that
  // another run holds is listed with aErrBusy, not probed.
  std::vector<DeviceInfo> Discover_QFNetwork_Devices(uint32_t routerSerialNumber, linkType type);

  // Updates the module's firmware through its running firmware: from the file, else the build,
  // else the newest build kept in the store; directly, or through the router module with that
  // serial number (0: none) at moduleAddress (0: looked up on the router's bus). Waits a bounded
  // time for another run on the module, and on the router through which it goes (ModuleLock),
  // and holds both to the end. Records the transfer in the device's store
  // entry on success only; a store that cannot take the note is said and fails nothing. Every
  // failure is shown.
  bool Update_Firmware(uint32_t serialNumber, uint32_t build, std::string file, uint8_t moduleAddress, uint32_t router,
                       bool override);

  // Recovery::Get_Fingerprint and Recovery::Recover_Firmware (the transfer by UEI byte arrays
  // as Set_UEIBytes_Load chose).
  bool Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32_t serialNumber, std::string file,
                       uint32_t baud, bool resetAfter);
  bool Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serialNumber, std::string file,
                        bool override);

 private:
  FirmwareSource source;
  Recovery recovery;  // uses source, which is made before it
  bool ueiBytesLoad = false;
};
