// The update road: choosing and loading the build, connecting, and sending it to the module.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/aTime.h"
#include "console/Log.h"
#include "console/UpdaterText.h"
#include "firmware/UpdateSteps.h"
#include "store/StoreAccess.h"
#include "updater/Updater.h"
#include "updateserver/ServerReply.h"
#include "updateserver/UpdateServerRequest.h"

using namespace UpdateSteps;
using StoreAccess::_createUpdaterStore;
using StoreAccess::_lock_module_update;
using StoreAccess::_lock_store_folder;

using Tarnwick::Quillfern::Module;

namespace {

constexpr uint32_t UPD = Log::DEBUG_Updater;

// The address of the module with the serial number on the router's bus: the last listed entry
// that names it; 0 (shown) when the bus is empty or does not hold it.
uint8_t _routed_address(Updater& updater, UpdaterDisplayInterface& display, const UpdateRoute& route) {
  const std::vector<DeviceInfo> found = updater.Discover_QFNetwork_Devices(route.router, UNSPECIFIED);
  if (found.empty()) {
    display.message(kError, "Unable to find modules on Network");
    return 0;
  }
  uint8_t address = 0;
  for (const DeviceInfo& device : found)
    if (device.spec.serialNumber == route.serialNumber) address = static_cast<uint8_t>(device.networkAddress);
  if (address == 0)
    display.message(kError,
                    "Module address required for indirect firmware update, could not find serial number [0x%08X] "
                    "on network",
                    route.serialNumber);
  return address;
}

// The newest build the server names, when the store already holds its file; else 0.
uint32_t _stored_server_build(UpdaterDisplayInterface& display, const UpdaterStoreItem& device, uint32_t serialNumber,
                              const std::string& url) {
  std::string newest;
  std::string firmware;
  UpdateServerRequest::QueryBuild(serialNumber, newest, firmware, url.c_str());
  const uint32_t build = build_or_zero(newest);
  if (build == 0) return 0;
  try {
    device.ReadBirdFile(build_file_name(build).c_str());
    return build;
  } catch (const std::runtime_error&) {
    display.message(kInfo, "New firmware is available.  Updater will proceed if valid firmware is found locally.");
    return 0;
  }
}

// The build a store setting names by its leading digits ("12345.bird" names 12345); 0 when it
// names none. False (shown) when its digits are beyond 32 bits: cut, they would name another
// build than the one stored.
bool _build_from_setting(UpdaterDisplayInterface& display, const UpdaterStoreItem& device, const char* key,
                         uint32_t* build) {
  const std::string value = device.settings.GetString(key, "");
  const size_t first = value.find_first_not_of(" \t");
  const size_t digits = first == std::string::npos ? 0 : value.find_first_not_of("0123456789", first);
  *build = 0;
  if (first == std::string::npos || digits == first) return true;
  const std::string number = value.substr(first, digits == std::string::npos ? std::string::npos : digits - first);
  if (ServerReply::parse_build(number, build)) return true;
  display.message(kError, "The store's setting %s=%s in %s names no build: %s is beyond 32 bits", key, value.c_str(),
                  device.PathOf(KeyValueStore::DEFAULT_FILENAME).c_str(), number.c_str());
  return false;
}

// The build to send when the caller named none: the server's newest when it is stored, else the
// latest download, else the latest transfer; 0 (shown) when there is none.
uint32_t _choose_build(UpdaterDisplayInterface& display, UpdaterStoreItem& device, uint32_t serialNumber,
                       const std::string& url) {
  uint32_t build = _stored_server_build(display, device, serialNumber, url);
  if (build == 0) {
    if (!_build_from_setting(display, device, KEY_LATEST_DOWNLOAD, &build)) return 0;
    if (build != 0) display.message(kInfo, "Updating with the Latest Download");
  }
  if (build == 0) {
    if (!_build_from_setting(display, device, KEY_LATEST_TRANSFER, &build)) return 0;
    if (build != 0) display.message(kInfo, "Updating with the Latest Transfer");
  }
  if (build == 0) {
    device.settings.GetString(KEY_LAST_TRANSFER_VERSION, "");
    display.message(kError, "Could not find valid build for this device.");
  }
  return build;
}

// Patches the serial number into a file that carries serial-number blocks; false when it cannot.
bool _patch_serial_number(BirdFile& bird, uint32_t serialNumber) {
  if (!bird.hasSerialBlocks) return true;
  Log::log(UPD, "Setting serial number into firmware... ");
  if (!bird.ReplaceSerialNumber(serialNumber)) {
    Log::log(UPD, "Error: Unable to modify serial number in bird.\n");
    return false;
  }
  Log::log(UPD, " Serial Number inserted into firmware.\n");
  return true;
}

// Notes the transfer in the device's settings. The module holds the new firmware whatever
// happens here: a store that cannot take the note is said, and the update still succeeded.
void _record_transfer(UpdaterDisplayInterface& display, UpdaterStoreItem& device, uint32_t serialNumber,
                      const std::string& used) {
  g_moduleUpdated = MODULE_UPDATED_UNRECORDED;
  std::string why;
  if (!device.IsValid()) {
    why = "the module has no folder in the store";
  } else if (const std::optional<StoreLock> lock = _lock_store_folder(display, device, serialNumber, &why)) {
    device.ReloadSettings();  // what a download noted meanwhile stays
    device.settings.Add(KEY_LATEST_TRANSFER, used);
    device.settings.Add(KEY_LAST_TRANSFER_DATE, date_text());
    if (device.settings.Save(nullptr)) {
      g_moduleUpdated = MODULE_UPDATED_RECORDED;
      return;
    }
    why = device.settings.FileName() + " could not be written: " + std::strerror(errno);
  }
  display.message(kError, "The update of module [%08X] was done, but it was not recorded in the store: %s",
                  serialNumber, why.c_str());
}

// The device's store entry, made when missing. Without one the update may still send a file
// given by path (an unwritable store does not stop it); it is then not recorded.
bool _device_entry(UpdaterDisplayInterface& display, UpdaterStore& store, uint32_t serialNumber, bool fileGiven,
                   UpdaterStoreItem* device) {
  if (store.FindDevice(serialNumber, device)) return true;
  try {
    *device = store.AddDevice(serialNumber);
    return true;
  } catch (const std::runtime_error& failure) {
    if (fileGiven) return true;
    display.message(kError, "Could not create directory for storing BIRD file: %s", failure.what());
    return false;
  }
}

}  // namespace

bool Updater::Update_Firmware(uint32_t serialNumber, uint32_t build, std::string file, uint8_t moduleAddress,
                              uint32_t router, bool override) {
  UpdaterDisplayInterface& display = source.Display();
  if (serialNumber == 0) {
    display.message(kError, "Update command must specify the specific device");
    return false;
  }
  // Taken before the store is looked at: a run on another store must not send the module
  // anything meanwhile either. Through a router, the router's lock too, held to the end: every
  // request goes through the router, and another run's scan of its bus, which writes to every
  // module there and switches the router's routing, must not meet the update. The router's
  // comes first, as in a scan, so that two runs never wait for each other.
  std::optional<ModuleHold> routing;
  if (router != 0) {
    routing = _lock_module_update(display, router);
    if (!routing) return false;
  }
  const std::optional<ModuleHold> updating = _lock_module_update(display, serialNumber);
  if (!updating) return false;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, source.StoreDir(), "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem device;
  if (!_device_entry(display, *store, serialNumber, !file.empty(), &device)) return false;
  const uint64_t started = aTime_GetMSTicks();

  if (file.empty() && build == 0) build = _choose_build(display, device, serialNumber, source.ServerUrl());
  if (file.empty() && build == 0) return false;

  BirdFile bird;
  try {
    bird = source.load_bird("Updating", file, serialNumber, build, false);
  } catch (const BirdFileError& failure) {
    display.message(kError, "Failed to load bird file: %s", failure.reason());
    return false;
  } catch (const std::runtime_error& failure) {
    display.message(kError, "Failed to load bird file: %s", failure.what());
    return false;
  }
  // A file without blocks would "update" nothing and be recorded as the latest transfer.
  if (bird.blockCount == 0) {
    display.message(kError, "Failed to load bird file: %s holds no blocks", bird.path.c_str());
    return false;
  }
  if (!_patch_serial_number(bird, serialNumber)) return false;

  UpdateRoute route;
  route.serialNumber = serialNumber;
  route.router = router;
  Module target(moduleAddress, 0);
  aErr err = _disableEther(target, display);
  if (err == aErrNone && router == 0) {
    err = connect_direct(target, serialNumber, route.transport);
    if (err != aErrNone) {
      display.message(kError, "Failed to connect to module [%08X]: %s", serialNumber, connect_failure(err).c_str());
      if (err == aErrNotFound) report_unopened_usb(display);
    }
  } else if (err == aErrNone) {
    if (moduleAddress == 0) {
      const uint8_t found = _routed_address(*this, display, route);
      if (found == 0) return false;
      target.setModuleAddress(found);
    }
    Module linkModule(0, 0);
    if (connect_link_module(display, linkModule, route) != aErrNone) return false;
    err = target.connectThroughLinkModule(&linkModule);
    if (err != aErrNone)
      display.message(kError, "Failed to connect to module [%08X]: %s", serialNumber, connect_failure(err).c_str());
  }
  if (err == aErrNone && !override && !_validate_birdfile(display, bird, target, serialNumber)) {
    display.message(kError, "Birdfile failed validation");
    return false;
  }
  if (err == aErrNone) err = _transfer_loader(display, target, bird);
  if (err == aErrNone) err = reconnect_after_loader(display, target, route);
  if (err == aErrNone) err = _transfer_firmware(display, target, bird, router != 0, ueiBytesLoad);
  if (err != aErrNone) {
    Log::log(UPD, "Failed _transfer_firmware(): %d\n", err);
    return false;
  }

  _record_transfer(display, device, serialNumber, file.empty() ? build_file_name(build) : file);
  Log::log(UPD, "Updating device firmware: \n");
  display.message(kInfo, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - started) / 1000.0);
  return true;
}
