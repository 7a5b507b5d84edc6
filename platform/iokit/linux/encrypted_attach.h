// Encrypted images on the loop driver. This kernel has no dm-crypt, so the image's decryptor
// (vorn-decryptor, a program of this backend) serves the plain disk as a file through FUSE, and
// the loop device attaches that file.
#pragma once

#include <string>

#include "platform/encrypted_image.h"
#include "platform/iokit.h"
#include "platform/iokit/linux/loop_device.h"
#include "platform/property_list.h"

// What the opened image begins with. kIOReturnIOError when it cannot be read.
IOReturn encrypted_image_kind(int image, ImageKind* kind, EncryptedImageHeader* header);

// The two keys of "image-secrets": "encryption-key" of 16 bytes and "hmacsha1-key" of 20.
// kIOReturnBadArgument for anything else.
IOReturn encrypted_request_keys(const id& secrets, ImageKeys* keys);

// Starts the image's decryptor, attaches the plain disk it serves with the attach's file name,
// adds the partitions and detaches the decryptor's mount, so that the file is in no folder while
// the loop device holds it. The context holds the device afterwards, as after loopdev_attach.
// The keys must match the header. A failure leaves no loop device, mount, folder or decryptor:
//   kIOReturnNoResources, kIOReturnNotPrivileged  as for any attach
//   kIOReturnNotFound     no decryptor beside the running program
//   kIOReturnIOError      the decryptor failed, or configuring the device did
IOReturn encrypted_attach(LoopContext* cxt, int image, bool readOnly, const ImageKeys& keys,
                          const std::string& identifier, const std::string& fileName);

// Where the decryptor is: beside the running program, or in ../libexec/vorn/ from its folder.
// Only a regular file owned by root (or this user) that no one else may write is taken. Empty
// when there is none.
std::string encrypted_decryptor_path();
