// The disk-eject request on Linux. A loop disk is detached; any other device gets the CD-ROM
// eject request.
#pragma once

// fd is open on the device the user named. 0, or -errno:
//   a loop disk, or a partition of one (which ejects its disk), fails with -EBUSY while the
//   disk is mounted or held exclusively, and stays attached; otherwise it is detached and is
//   gone once the last descriptor on it is closed;
//   any other device answers the CD-ROM eject request's errno.
int blockdev_eject(int fd);
