// "-e <device>": checks that the argument is a device node under /dev/ and sends it the
// disk-eject request.
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "diskimage/vorn.h"
#include "platform/block_device.h"

namespace vorn {

// Each branch runs only if the checks before it passed, so the first failure sets the status and
// nothing later touches the device. The descriptor stays -1 until open succeeds.
int eject_device(const char* device) {
  int status = 0;
  int descriptor = -1;
  struct stat info;
  // Compares five characters: "/dev/disk2" passes, while "disk2" is refused before the file system
  // is consulted.
  if (std::strncmp(device, "/dev/", 5) != 0) {
    warnx("eject requires input of the form %sdiskX", "/dev/");
    status = kIOReturnBadArgument;
  } else if (stat(device, &info) != 0) {
    warn("%s", device);
    status = kIOReturnNotFound;
  } else if (!S_ISBLK(info.st_mode) && !S_ISCHR(info.st_mode)) {
    warnx("%s doesn't appear to be a device node", device);
    status = kIOReturnBadArgument;
  } else if ((descriptor = open(device, O_RDONLY)) < 0) {
    warn("could not open %s", device);
    status = kStatusIO;
  } else if (DiskDeviceRequest(descriptor, DKIOCEJECT, nullptr) != 0) {
    warn("could not eject %s", device);
    status = kStatusIO;
  } else {
    std::printf("%s ejected successfully.\n", device);
  }
  // Reached after a failed eject as well, so the descriptor is closed on both outcomes.
  if (descriptor >= 0) close(descriptor);
  // A failed open or eject has printed its errno text by now; this line adds the status, for
  // example "0x5 = 5" for kStatusIO.
  if (status != 0) warnx("eject failed: error 0x%x = %d", static_cast<unsigned>(status), status);
  return status;
}

}  // namespace vorn
