/*
 * Finds the maker's modules on USB through the process-wide libusb context. Enumeration opens each
 * device whose ids mark a module, reads its serial string as exactly eight hexadecimal digits and
 * offers a USB link spec to the discovery callback until it says stop. A second listing counts the
 * modules libusb refuses to open and reports each one's bus, address, product id and libusb error.
 * Both free the device list before returning.
 */
#include "platform/unix_discovery.h"

#include <libusb.h>

#include "common/aTransports.h"
#include "common/discover.h"
#include "platform/Quillfern-C.h"
#include "platform/qfusb_ids.h"

namespace {

constexpr size_t sSerialDigits = 8;
// Room for the serial-number string; longer strings come back cut short and do not count.
constexpr int sSerialRoom = 32;

int sHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The serial number of an opened module; false when its serial string does not hold one.
bool sReadSerialNumber(libusb_device_handle* handle, const libusb_device_descriptor& descriptor,
                       uint32_t* serialNumber) {
  if (descriptor.iSerialNumber == 0) return false;
  unsigned char text[sSerialRoom] = {};
  const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
  return length > 0 &&
         aDiscovery_ParseUSBSerial(reinterpret_cast<const char*>(text), static_cast<size_t>(length), serialNumber);
}

// Offers the device when it is one of the maker's modules; false once the callback said stop.
bool sOfferDevice(libusb_device* device, aDiscoveryReport* report) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS ||
      !qfusb_is_module_id(descriptor.idVendor, descriptor.idProduct))
    return true;
  libusb_device_handle* handle = nullptr;
  // A module that cannot be opened is skipped here; aDiscovery_ListUnopenedUSB is where such
  // modules show up.
  if (libusb_open(device, &handle) != LIBUSB_SUCCESS) return true;
  uint32_t serialNumber = 0;
  bool goOn = true;
  if (sReadSerialNumber(handle, descriptor, &serialNumber)) {
    linkSpec found{};
    found.type = USB;
    found.serialNumber = serialNumber;
    // The model is the low byte of the product id, and the serial number also fills the ipAddress
    // field.
    found.model = descriptor.idProduct & 0xFF;
    found.ipAddress = serialNumber;
    goOn = aDiscovery_Offer(report, &found);
  }
  libusb_close(handle);
  return goOn;
}

}  // namespace

uint8_t aDiscovery_EnumerateUSB(aDiscoveryProc callback, void* ref) {
  libusb_context* context = Quillfern_libusb_context();
  if (!context || !callback) return 0;
  libusb_device** devices = nullptr;
  const ssize_t deviceCount = libusb_get_device_list(context, &devices);
  if (deviceCount < 0) return 0;
  aDiscoveryReport report{callback, ref, 0, false};
  // The body is empty: sOfferDevice does the work, and its false result ends the scan.
  for (ssize_t i = 0; i < deviceCount && sOfferDevice(devices[i], &report); ++i) {
  }
  // Passing 1 also drops the list's reference to each device.
  libusb_free_device_list(devices, 1);
  return report.count;
}

uint8_t aDiscovery_ListUnopenedUSB(aDiscoveryUnopenedProc proc, void* ref) {
  libusb_context* context = Quillfern_libusb_context();
  if (!context) return 0;
  libusb_device** devices = nullptr;
  const ssize_t deviceCount = libusb_get_device_list(context, &devices);
  if (deviceCount < 0) return 0;
  uint8_t count = 0;
  for (ssize_t i = 0; i < deviceCount; ++i) {
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(devices[i], &descriptor) != LIBUSB_SUCCESS ||
        !qfusb_is_module_id(descriptor.idVendor, descriptor.idProduct))
      continue;
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(devices[i], &handle);
    // A module that opens is closed at once and not counted; only refused modules are listed.
    if (opened == LIBUSB_SUCCESS) {
      libusb_close(handle);
      continue;
    }
    // The count stops at 255 rather than wrapping; a null proc just counts.
    if (count < UINT8_MAX) ++count;
    if (!proc) continue;
    const aDiscoveryUnopened module{libusb_get_bus_number(devices[i]), libusb_get_device_address(devices[i]),
                                    descriptor.idProduct, libusb_error_name(opened), libusb_strerror(opened)};
    proc(&module, ref);
  }
  libusb_free_device_list(devices, 1);
  return count;
}

bool aDiscovery_ParseUSBSerial(const char* text, size_t length, uint32_t* serialNumber) {
  // Anything but exactly eight characters fails, so a string cut short at sSerialRoom never
  // parses.
  if (!text || !serialNumber || length != sSerialDigits) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    const int digit = sHexDigit(text[i]);
    if (digit < 0) return false;
    // Each digit shifts in four bits: "0000001F" ends as 0x1F, 31; eight digits fill all 32 bits
    // exactly.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *serialNumber = value;
  return true;
}
