// The disk requests on Linux: the eject request detaches a loop disk and sends the CD-ROM eject
// to any other device.
#include <cerrno>

#include "platform/block_device.h"
#include "platform/block_device/linux/disk_eject.h"

int DiskDeviceRequest(int descriptor, unsigned long request, void* argument) {
  (void)argument;
  if (request != DKIOCEJECT) {
    errno = ENOTTY;
    return -1;
  }
  int rc = blockdev_eject(descriptor);
  if (rc == 0) return 0;
  errno = -rc;
  return -1;
}
