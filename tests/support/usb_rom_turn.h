// Runs on the i.MX boot ROM's USB HID device lock it machine-wide, by its ids, whatever their
// store: two tests that drive it at once, from any test process on the machine, would find it
// busy. Each takes its turn here first, for as long as it drives the device.
#pragma once

#include <chrono>

#include "store/FileLock.h"
#include "store/ModuleLock.h"

namespace qftest {

// The turn, held while the returned lock lives; not held when others kept it for the bound.
inline FileLock TakeUsbRomTurn() {
  constexpr std::chrono::seconds kLongestOtherTest{100};
  return FileLock::Within(ModuleLock::OpenShared(ModuleLock::Folder() + "/quillfern-tests-usb-rom.lock"),
                          kLongestOtherTest, [] {});
}

}  // namespace qftest
