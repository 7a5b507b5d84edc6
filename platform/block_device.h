// Requests on an open disk device. The form a request takes is a backend's, chosen by the target
// an executable links: block_device_linux (loop devices detach, other devices get the CD-ROM
// eject request) or block_device_ioctl (the CD-ROM eject request on every device).
#pragma once

// The disk-eject request, _IO('d', 21).
inline constexpr unsigned long DKIOCEJECT = 0x20006415;

// Sends a disk request on a descriptor opened read-only. Answers 0 when the device did it, else
// -1 with errno set: ENOTTY for a request the device does not know or a device that has no
// eject, EBUSY for a disk in use. argument is the request's parameter (null for DKIOCEJECT).
int DiskDeviceRequest(int descriptor, unsigned long request, void* argument);
