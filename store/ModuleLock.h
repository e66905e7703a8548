// Where runs meet that must not act on one module at once, whichever user starts them and
// whichever store they use: one lock file per module, named by its serial number, in the
// machine's shared lock folder. A lock file in a store would exclude only the runs of that store
// (two users, sudo beside a plain user, or two "-i" folders would update one module at once).
// A USB device that is opened by its ids alone (a boot ROM, which has no serial number) is
// locked there too, by its ids.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ModuleLock {

// The machine's shared lock folder: the first of /run/lock and /var/lock that is a folder every
// user may write, else /tmp, which every system has and every user may write.
std::string Folder();

// The lock file of the module with the serial number, in Folder().
std::string PathFor(uint32_t serialNumber);

// The lock file of the USB device with the vendor and product ids, in Folder().
std::string PathForUsbDevice(uint16_t vendorId, uint16_t productId);

// Opens the lock file for locking, made when missing so that any user may open and lock it
// (flock needs no write permission). Only an existing regular file is opened, never followed
// through a link, and an existing file is opened without O_CREAT, which a shared sticky folder
// refuses for another user's file. The descriptor, or -1 with errno set (EINVAL: not a regular
// file).
int OpenShared(const std::string& path);

}  // namespace ModuleLock

// A run's hold on a module's lock for as long as the object lives. A run takes each module's
// lock file once: a hold of a module that the run already holds shares that hold, since the
// run's roads nest (an update through a router holds the router and the module, and the scan of
// the router's bus that it then makes holds every module it reaches) and a second lock of the
// file from the same run would never be granted (a flock lock belongs to the open file, and a
// second open is another one). The lock goes with the last hold of the module.
class ModuleHold {
 public:
  // Holds the module's lock: at once when this process holds it already; else takes the lock of
  // its file (ModuleLock::PathFor, OpenShared), waiting at most bound for another run, with
  // onWait called once before the first wait.
  static ModuleHold Take(uint32_t serialNumber, std::chrono::milliseconds bound, const std::function<void()>& onWait);
  ModuleHold(ModuleHold&& other) noexcept;
  ModuleHold& operator=(ModuleHold&& other) noexcept;  // lets its own hold go first
  ~ModuleHold();
  ModuleHold(const ModuleHold&) = delete;
  ModuleHold& operator=(const ModuleHold&) = delete;

  bool held() const { return _held; }
  // Not had because another run still held it after the bound; otherwise, when not had, the
  // lock file could not be opened or locked, for reason() (an errno value; EINVAL: not a
  // regular file).
  bool busy() const { return _busy; }
  int reason() const { return _reason; }

 private:
  explicit ModuleHold(uint32_t serialNumber) : _serialNumber(serialNumber), _held(true) {}
  ModuleHold(bool busy, int reason) : _busy(busy), _reason(reason) {}
  void _release();

  uint32_t _serialNumber = 0;
  bool _held = false;
  bool _busy = false;
  int _reason = 0;
};
