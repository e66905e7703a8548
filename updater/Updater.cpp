/*
 * Builds DeviceInfo's zeroed spec, holds the run's update-progress flag and constructs Updater,
 * whose recovery operations go straight to Recovery.
 */
#include "updater/Updater.h"

#include <cstring>
#include <utility>

// The whole of spec is zeroed byte by byte, so each of its fields starts at 0.
DeviceInfo::DeviceInfo() { std::memset(&spec, 0, sizeof spec); }

volatile std::sig_atomic_t g_moduleUpdated = MODULE_NOT_UPDATED;

// source is declared before recovery, so it is already built when recovery takes it.
Updater::Updater(std::string url, std::string root, UpdaterDisplayInterface& userDisplay)
    : source(std::move(url), std::move(root), userDisplay), recovery(source) {}

Updater::~Updater() = default;

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32_t serialNumber, std::string file,
                              uint32_t baud, bool resetAfter) {
  return recovery.Get_Fingerprint(fingerprint, std::move(port), serialNumber, std::move(file), baud, resetAfter);
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serialNumber, std::string file,
                               bool override) {
  // ueiBytesLoad is the value Set_UEIBytes_Load last set, false by default.
  return recovery.Recover_Firmware(std::move(port), build, baud, serialNumber, std::move(file), override, ueiBytesLoad);
}
