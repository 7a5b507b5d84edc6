// Making sure the disk-image driver is loaded, and handing it the serialized request in one call.
#include <err.h>

#include "diskimage/vorn.h"
#include "platform/automount.h"
#include "platform/iokit/disk_image_driver.h"

namespace vorn {

namespace {

// Stores the lowest byte first whatever the host's byte order, and needs eight writable bytes at
// the target: 0x1234 becomes 34 12 followed by six zero bytes.
void put_little_endian64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A result other than IO_OBJECT_NULL carries a reference that the caller must release. The
// matching dictionary is consumed by the lookup.
io_service_t find_driver() {
  return IOServiceGetMatchingService(kIOMasterPortDefault,
                                     IOServiceMatching(kDiskImageDriverClass));
}

int unable_to_load() {
  warnx("unable to load driver");
  return kStatusUsage;
}

// Sets the load trigger on IOResources and waits once for the registry to settle.
int load_driver() {
  io_iterator_t resources = IO_OBJECT_NULL;
  if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("IOResources"),
                                   &resources) != kIOReturnSuccess) {
    return unable_to_load();
  }
  // A registry change can invalidate an iterator, which then yields nothing; the reset starts it
  // over.
  if (!IOIteratorIsValid(resources)) IOIteratorReset(resources);
  io_object_t object = IOIteratorNext(resources);
  if (object == IO_OBJECT_NULL) {
    IOObjectRelease(resources);
    return unable_to_load();
  }
  kern_return_t code =
      IORegistryEntrySetCFProperty(object, CFSTR(kDiskImageDriverLoadTrigger), kCFBooleanTrue);
  if (code != kIOReturnSuccess) {
    IOObjectRelease(object);
    IOObjectRelease(resources);
    return unable_to_load();
  }
  // Five seconds and no nanoseconds. Running out of time only warns: the function still answers 0,
  // and the caller's second lookup decides whether the driver is there.
  mach_timespec_t wait = {5, 0};
  code = IOKitWaitQuiet(kIOMasterPortDefault, &wait);
  if (code != kIOReturnSuccess) {
    warnx("IOKit timed out waiting for driver to load: error %08x.", static_cast<unsigned>(code));
  }
  IOObjectRelease(object);
  IOObjectRelease(resources);
  return 0;
}

// The attach call: a 256-byte record that points to the serialized request, which stays
// allocated until the call has returned.
int call_driver(io_connect_t connection, CFMutableDictionaryRef request) {
  CFDataRef serialized = CFPropertyListCreateData(kCFAllocatorDefault, request,
                                                  kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  if (serialized == nullptr) return kStatusSerialization;
  // Zeroed first, so the bytes outside the three fields written below reach the driver as zeros.
  std::uint8_t record[kAttachRecordSize] = {};
  put_little_endian64(record, kAttachRecordTag);
  put_little_endian64(record + kAttachRecordAddressOffset,
                      reinterpret_cast<std::uintptr_t>(CFDataGetBytePtr(serialized)));
  put_little_endian64(record + kAttachRecordLengthOffset,
                      static_cast<std::uint64_t>(CFDataGetLength(serialized)));
  std::uint8_t output[kAttachOutputSize] = {};
  // Goes in as the buffer's capacity and is overwritten with the number of bytes returned.
  std::size_t outputSize = kAttachOutputSize;
  kern_return_t code = IOConnectCallStructMethod(connection, kAttachSelector, record, sizeof record,
                                                 output, &outputSize);
  CFRelease(serialized);
  return code;
}

}  // namespace

int attach_through_driver(CFMutableDictionaryRef request) {
  // Stands as the answer if the driver is still not found after load_driver answered 0.
  int status = kIOReturnNoDevice;
  io_service_t driver = find_driver();
  if (driver != IO_OBJECT_NULL) {
    // The first lookup only tests for presence. Its reference is dropped here because the lookup
    // below runs on both paths and takes its own.
    IOObjectRelease(driver);
  } else {
    int loaded = load_driver();
    // Returns directly because unable_to_load has already printed the message.
    if (loaded != 0) return loaded;
  }

  driver = find_driver();
  if (driver != IO_OBJECT_NULL) {
    io_connect_t connection = IO_OBJECT_NULL;
    kern_return_t code = IOServiceOpen(driver, mach_task_self(), 0, &connection);
    if (code != kIOReturnSuccess) {
      status = code;
      connection = IO_OBJECT_NULL;
    } else {
      // Set before the attach call, so the callback is in place when the driver starts mounting.
      AutomountSetCallback(print_mount_notice);
      status = call_driver(connection, request);
    }
    IOObjectRelease(driver);
    if (connection != IO_OBJECT_NULL) IOServiceClose(connection);
  }

  // Covers both open and call failures; a failed serialization prints as 0x4 = 4.
  if (status != 0) warnx("attach failed: error 0x%x = %d", static_cast<unsigned>(status), status);
  return status;
}

}  // namespace vorn
