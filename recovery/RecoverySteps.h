// The steps of the recovery roads: reading a processor's fingerprint through its ROM bootloader,
// and loading a recovery build into a module whose firmware does not run. An LPC chip is flashed
// over its in-system-programming protocol; an i.MX chip is given the live loader over its serial
// download protocol (a serial port, or the ROM's USB HID device for the port text HID_PORT),
// which then answers on USB as a module and takes the firmware through the in-band upgrade
// protocol. The lower steps run after the ROM's transport is open, over any serial download
// session or ISP stream, so that they can be driven on their own.
//
// Everything runs on the caller's thread and blocks; every transport, client and module is made
// inside the call that uses it and released on return. Recovery::Get_Fingerprint and
// Recovery::Recover_Firmware (Recovery.h) are the entry points: they lock the port and the
// module, then run these steps.
#pragma once

#include <cstdint>
#include <string>

#include "common/aError.h"
#include "console/UpdaterDisplayInterface.h"
#include "firmware/BirdFile.h"
#include "firmware/Fingerprint.h"
#include "recovery/SDPLoader.h"
#include "updateserver/FirmwareSource.h"

class NXPSerialClass;

namespace RecoverySteps {

// The port text that names the i.MX ROM's USB HID device instead of a serial port.
inline constexpr const char* HID_PORT = "USB";

// What the LPC probe found on a port: the fingerprint, no LPC bootloader at all (another road may
// be tried), or an LPC chip that did not give its fingerprint (shown: its return code, an answer
// not understood, or a chip out of step that must be reset).
enum class LpcProbe { fingerprint, noLpcChip, chipFailed };

// The LPC fingerprint: the four numbers of the chip's device-identification reply, read over
// ISP at baud after synchronising. *bytesSent (when given) tells how many bytes the probe put on
// the line.
LpcProbe _get_fingerprint_lpc(UpdaterDisplayInterface& display, std::string port, uint32_t baud,
                              Fingerprint& fingerprint, uint64_t* bytesSent = nullptr);

// The i.MX fingerprint: loads the live loader (the bird file given, else the store's latest
// download for the serial number, downloaded when the store has none), reaches it on USB under
// the default serial number or the given one, and reads the system entity's unique identifier.
// With resetAfter the live loader is reset afterwards. Serial number 0 means the default.
// strayBytes: what was sent on a serial port before (see _transfer_recovery_loader).
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, FirmwareSource& firmware, std::string port,
                          uint32_t serialNumber, std::string file, Fingerprint& fingerprint, bool resetAfter,
                          uint64_t strayBytes = 0);

// Sends the bird file's loader blocks to the i.MX ROM on the port and starts the loader; fails,
// showing what failed, when the file has no loader block (before anything is sent), the ROM's
// transport cannot be opened, a block is not accepted or the start is refused. strayBytes: the
// bytes sent on the serial port before (a probe for another bootloader), which a ROM may have
// taken as the start of a command.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& bird, std::string port,
                               uint64_t strayBytes = 0);

// Where the live loader starts: the first jump-address block's word (big-endian), or the
// loader's default IVT address when the file has none of at least four bytes.
uint32_t _jump_address(const BirdFile& bird);

// Writes every loader block that holds a load address (its first four bytes, big-endian) through
// the session and then starts the loader at _jump_address. aErrNone only when the ROM confirmed
// every write and let go at the jump; otherwise aErrConnection, shown with what the ROM said
// (`port` names the transport in the messages).
aErr _send_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& bird, SDPLoader& sdp,
                           const std::string& port);

// Whether the port text names a serial port that can be opened and is a terminal; otherwise
// shows why not, with the system's reason. HID_PORT names no serial port and passes.
bool _check_serial_port(UpdaterDisplayInterface& display, const std::string& port);

// Flashes the (already descrambled) firmware blocks into an LPC chip that was synchronised at
// baud. Before anything is erased the blocks to write are judged: refused when there are none,
// one lies outside the flash, off a 256-byte boundary, or over another, a 4-byte block that ends
// an image has blocks after it, or the vector table at address 0 does not sum to zero (an image
// descrambled with another chip's fingerprint, or made for another chip). Every failure is
// shown with what failed (and the chip's return code), and echo is switched back on on every
// way out.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird, std::string& port, uint32_t baud,
                           Fingerprint& fingerprint);

// Why a recovery image, as stored (scrambled), cannot be flashed into the LPC chip of this
// fingerprint, or empty: the judgement of _recover_firmware_lpc on the image descrambled with the
// fingerprint. An image scrambled for another chip fails the vector-table check. Descrambles the
// bird file in memory: hand it a copy loaded for the purpose.
std::string _lpc_image_refusal(BirdFile& bird, const Fingerprint& fingerprint);

// The LPC road on a chip that answers on the client's stream (synchronised already): judges the
// (already descrambled) firmware blocks as _recover_firmware_lpc does, then unlocks, prepares and
// erases the whole flash, writes every block and starts the chip from address 0. True only when
// every step was answered with success; every failure is shown.
bool _flash_lpc_image(UpdaterDisplayInterface& display, const BirdFile& bird, NXPSerialClass& isp);

// Reaches the running live loader on USB (default serial number first, then the given one) and
// sends it the firmware through the in-band upgrade protocol.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serialNumber, bool ueiBytesLoad);

}  // namespace RecoverySteps
