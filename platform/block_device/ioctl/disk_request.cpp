// The disk requests where no backend knows the device kinds: the eject request is the CD-ROM
// eject on whatever device the descriptor is open on.
#include <linux/cdrom.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/block_device.h"

int DiskDeviceRequest(int descriptor, unsigned long request, void* argument) {
  (void)argument;
  if (request != DKIOCEJECT) {
    errno = ENOTTY;
    return -1;
  }
  return ioctl(descriptor, CDROMEJECT, 0) == 0 ? 0 : -1;
}
