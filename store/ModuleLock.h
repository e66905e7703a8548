// Where runs meet that must not act on one module at once, whichever user starts them and
// whichever store they use: one lock file per module, named by its serial number, in the
// machine's shared lock folder. A lock file in a store would exclude only the runs of that store
// (two users, sudo beside a plain user, or two "-i" folders would update one module at once).
// A USB device that is opened by its ids alone (a boot ROM, which has no serial number) is
// locked there too, by its ids.
#pragma once

#include <cstdint>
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
