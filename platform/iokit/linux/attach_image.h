// The attach call of the Linux backend: what the disk-image driver does on receiving the
// 256-byte attach record, done with a loop device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/iokit.h"
#include "platform/iokit/disk_image_driver.h"
#include "platform/iokit/linux/loop_device.h"

// A request larger than this is no attach request.
constexpr std::size_t kAttachRequestMax = 16 * 1024 * 1024;

// Checks the record, reads the request it points to and attaches the image it names. The
// context must hold /dev/loop-control open. Answers 0 or a registry return code:
//   kIOReturnNoResources   no free loop device after the retries
//   kIOReturnNotPrivileged a loop device cannot be opened for lack of permission
//   kIOReturnBadArgument   a malformed record or request; an image that is neither a regular
//                          file nor a block device
//   kIOReturnUnsupported   an encrypted image; an image URL whose scheme is not exactly "file"
//   kIOReturnIOError       configuring the device or adding a partition failed
//   kIOReturnNotPermitted  the image cannot be opened for lack of permission, or it is not the
//                          file that "backingstore-id" names
//   kIOReturnNotFound      the image does not exist
// On success the loop device's number is written to output as a little-endian 32-bit value,
// and the device is held until the process ends well (kept_attaches.h). A failure leaves no
// loop device behind.
IOReturn loopdev_attach_call(LoopContext* cxt, const void* record, std::size_t recordSize,
                             void* output, std::size_t* outputSize);
