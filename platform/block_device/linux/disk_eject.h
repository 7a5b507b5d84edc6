// The disk-eject request on Linux. A loop disk is detached; any other device gets the CD-ROM
// eject request, a block device only when it is not in use.
#pragma once

// fd is open on the device the user named, and is this process's only descriptor on it. 0, or
// -errno:
//   every block device, or its whole disk for a partition, fails with -EBUSY while it is mounted
//   or held exclusively, and nothing is sent to it;
//   a loop disk, or a partition of one (which ejects its disk), also fails with -EBUSY while
//   another process holds it or a partition open, and stays attached as it was; otherwise its
//   detach has begun, and it is gone once fd is closed;
//   any other device answers the CD-ROM eject request's errno.
int blockdev_eject(int fd);
