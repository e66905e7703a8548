// The recovery entry points: each checks the rate and the port, locks the port and the module
// against other runs and takes the chip's fingerprint, then runs the road of the chip that
// answered (RecoverySteps.h has the roads' steps).
#include "recovery/Recovery.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/aTime.h"
#include "common/aTransports.h"
#include "console/UpdaterText.h"
#include "recovery/RecoverySteps.h"
#include "recovery/SDPLoader.h"
#include "store/FileLock.h"
#include "store/ModuleLock.h"
#include "store/StoreAccess.h"
#include "store/UpdaterStore.h"
#include "updateserver/UpdateServerRequest.h"

using RecoverySteps::_check_serial_port;
using RecoverySteps::_get_fingerprint_imx;
using RecoverySteps::_get_fingerprint_lpc;
using RecoverySteps::_recover_firmware_imx;
using RecoverySteps::_recover_firmware_lpc;
using RecoverySteps::HID_PORT;
using RecoverySteps::LpcProbe;
using StoreAccess::_lock_module_update;

namespace {

// A rate outside the serial rate table would open the port at another rate without a word.
bool _refuse_unknown_baud(UpdaterDisplayInterface& display, uint32_t baud) {
  if (aSerial_BaudIndex(baud) >= 0) return false;
  display.message(kError, "Invalid baud rate: use one of %s", baud_rate_list().c_str());
  return true;
}

// A lock held (true), or the reason it is not, shown: `what` names the port as a sentence goes
// on ("serial port /dev/ttyUSB0"), and the lock file, where it is another file than the port.
bool _held_or_shown(UpdaterDisplayInterface& display, const FileLock& lock, std::string what,
                    const std::string& lockFile = "") {
  if (lock.held()) return true;
  if (lock.busy()) {
    what[0] = char(std::toupper(static_cast<unsigned char>(what[0])));
    display.message(kError, "%s is busy: another run of the updater is using it", what.c_str());
    return false;
  }
  if (lockFile.empty()) {
    display.message(kError, "Could not lock %s: %s", what.c_str(), std::strerror(lock.reason()));
    return false;
  }
  const char* why = lock.reason() == EINVAL ? "it is not a regular file" : std::strerror(lock.reason());
  display.message(kError, "Could not lock %s (%s): %s", what.c_str(), lockFile.c_str(), why);
  return false;
}

// The ROM's USB HID device is opened by its ids alone, so two runs would both take whichever
// device answers to them first: the ids are the key. Its lock lies beside the modules' update
// locks in the machine's shared lock folder, so that runs of every user and every store meet
// there.
bool _lock_hid_device(UpdaterDisplayInterface& display, std::optional<FileLock>& lock) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04X:%04X", unsigned(IMX1050::VID), unsigned(IMX1050::PID));
  const std::string path = ModuleLock::PathForUsbDevice(IMX1050::VID, IMX1050::PID);
  lock.emplace(ModuleLock::OpenShared(path), FileLock::Wait::not_at_all);
  return _held_or_shown(display, *lock, std::string("USB device ") + ids, path);
}

// Two runs on one bootloader would interleave their bytes to the chip (a probe in the middle of
// a flash write bricks it, two loaders written at once leave the ROM with neither), whatever
// module it turns out to be: the port, a serial port or the text "USB" for the ROM's USB HID
// device, is locked for the whole run, and another run finds it busy and sends nothing. False,
// shown, when the lock cannot be had.
bool _lock_recovery_port(UpdaterDisplayInterface& display, const std::string& port, std::optional<FileLock>& lock) {
  if (port == HID_PORT) return _lock_hid_device(display, lock);
  lock.emplace(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC), FileLock::Wait::not_at_all);
  return _held_or_shown(display, *lock, "serial port " + port);
}

// The module's update lock, the one the update road takes, for a serial number that names a
// module (0 and the default serial number name none). False, shown, when it cannot be had.
bool _lock_module(UpdaterDisplayInterface& display, uint32_t serialNumber, std::optional<ModuleHold>& lock) {
  if (serialNumber == 0 || serialNumber == FirmwareSource::DEFAULT_SERIAL_NUMBER) return true;
  lock = _lock_module_update(display, serialNumber);
  return lock.has_value();
}

// The fingerprint through the chip's bootloader on a port this run holds locked; notes the kind
// of chip that answered.
bool _fingerprint_on_locked_port(UpdaterDisplayInterface& display, FirmwareSource& firmware, uint8_t& chipKind,
                                 Fingerprint& fingerprint, const std::string& port, uint32_t serialNumber,
                                 const std::string& file, uint32_t baud, bool resetAfter) {
  uint64_t probeBytes = 0;
  const LpcProbe probe = _get_fingerprint_lpc(display, port, baud, fingerprint, &probeBytes);
  if (probe != LpcProbe::noLpcChip) {
    // An LPC chip answered: the i.MX road has nothing to find there.
    chipKind = Recovery::CHIP_KIND_LPC;
    return probe == LpcProbe::fingerprint;
  }
  chipKind = Recovery::CHIP_KIND_IMX;
  if (port != HID_PORT)
    display.message(kInfo, "No LPC bootloader answered on %s: trying the i.MX boot ROM", port.c_str());
  return _get_fingerprint_imx(display, firmware, port, serialNumber, file, fingerprint, resetAfter, probeBytes);
}

}  // namespace

bool Recovery::Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32_t serialNumber, std::string file,
                               uint32_t baud, bool resetAfter) {
  UpdaterDisplayInterface& display = firmware.Display();
  if (_refuse_unknown_baud(display, baud)) return false;
  if (!_check_serial_port(display, port)) return false;
  std::optional<FileLock> portLock;
  if (!_lock_recovery_port(display, port, portLock)) return false;
  return _fingerprint_on_locked_port(display, firmware, chipKind, fingerprint, port, serialNumber, file, baud,
                                     resetAfter);
}

bool Recovery::Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serialNumber,
                                std::string file, bool, bool ueiBytesLoad) {
  UpdaterDisplayInterface& display = firmware.Display();
  const uint64_t start = aTime_GetMSTicks();
  if (_refuse_unknown_baud(display, baud)) return false;
  if (!_check_serial_port(display, port)) {
    display.message(kError, "Could not get Device Identifier");
    return false;
  }
  // Held to the end: the port before anything is sent on it, the module's update lock as soon as
  // its serial number is known (given, else once the server names it), before the chip is erased.
  std::optional<FileLock> portLock;
  std::optional<ModuleHold> givenModuleLock;
  std::optional<ModuleHold> namedModuleLock;
  if (!_lock_recovery_port(display, port, portLock)) return false;
  if (!_lock_module(display, serialNumber, givenModuleLock)) return false;
  Fingerprint fingerprint;
  // The chip's bootloader locks on to the rate of its synchronisation, so the fingerprint is
  // taken at the rate the flash road will use.
  if (!_fingerprint_on_locked_port(display, firmware, chipKind, fingerprint, port, serialNumber, file, baud, false)) {
    display.message(kError, "Could not get Device Identifier");
    return false;
  }
  uint32_t serverBuild = 0;
  if (file.empty()) {
    const uint32_t givenSerialNumber = serialNumber;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serialNumber, &serverBuild,
                                              firmware.ServerUrl().c_str())) {
      display.message(kError, "Failed to retrieve recovery information from Tarnwick server");
      return false;
    }
    if (build != 0) serverBuild = build;
    if (serialNumber != givenSerialNumber && !_lock_module(display, serialNumber, namedModuleLock)) return false;
  }
  // An LPC recovery image is scrambled for one chip: one the server sends for another chip is
  // not kept in the store.
  FirmwareSource::FileCheck suitsChip;
  if (chipKind == CHIP_KIND_LPC) {
    suitsChip = [&fingerprint](BirdFile& copy) {
      const std::string refused = RecoverySteps::_lpc_image_refusal(copy, fingerprint);
      return refused.empty() ? refused : "does not suit the chip of this fingerprint: " + refused;
    };
  }
  BirdFile bird;
  try {
    bird = firmware.load_bird("Recovering", file, serialNumber, serverBuild, true, suitsChip);
  } catch (const std::runtime_error&) {
    display.message(kError, "Failed to load bird file");
    return false;
  }
  if (bird.hasSerialBlocks) {
    display.message(kError, "Updater does not support offline recovery");
    return false;
  }
  if (bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
    // Nothing to load: the chip must not be erased for it.
    display.message(kError, "Failed to load bird file");
    return false;
  }
  bool recovered = false;
  if (chipKind == CHIP_KIND_IMX) {
    recovered = _recover_firmware_imx(display, bird, serialNumber, ueiBytesLoad);
  } else if (chipKind == CHIP_KIND_LPC) {
    bird.DecodeFirmwareBlocks(fingerprint.words);
    recovered = _recover_firmware_lpc(display, bird, port, baud, fingerprint);
  } else {
    display.message(kError, "Unknown device");
  }
  display.message(kInfo, "Update time: %.4f sec", double(aTime_GetMSTicks() - start) / 1000.0);
  return recovered;
}
