// Encrypted images on the loop driver. This kernel has no dm-crypt, so the image's decryptor
// (vorn-decryptor, a program of this backend) serves the plain disk as a file through FUSE, and
// the loop device attaches that file.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/encrypted_image.h"
#include "platform/iokit.h"
#include "platform/property_list.h"

// What the opened image begins with. kIOReturnIOError when it cannot be read.
IOReturn encrypted_image_kind(int image, ImageKind* kind, EncryptedImageHeader* header);

// The two keys of "image-secrets": "encryption-key" of 16 bytes and "hmacsha1-key" of 20.
// kIOReturnBadArgument for anything else.
IOReturn encrypted_request_keys(const id& secrets, ImageKeys* keys);

// The decryptor of one attach while the attach goes on: started, serving the plain disk in its
// folder, and finally told that the loop device holds the file. Destroyed before finish(), it
// makes the decryptor unmount, remove its folder and exit, and reaps it, so that a failed
// attach leaves no mount, folder or decryptor.
class EncryptedDisk {
 public:
  EncryptedDisk() = default;
  ~EncryptedDisk();
  EncryptedDisk(const EncryptedDisk&) = delete;
  EncryptedDisk& operator=(const EncryptedDisk&) = delete;

  // Starts the decryptor for the opened image, whose keys (in locked memory, and sent from there
  // without a copy) must match its header, and opens the plain disk it serves, as the image was
  // opened. 0 or a registry return code:
  //   kIOReturnNotFound     no decryptor beside the running program
  //   kIOReturnBadArgument  an identifier that cannot name a folder
  //   kIOReturnIOError      the decryptor failed
  IOReturn start(int image, bool readOnly, const ImageKeys& keys, const std::string& identifier);
  // The plain disk, for the loop device to attach; the caller closes it.
  int plainFd() const { return plain_; }
  // Once the loop device holds the file: detaches the mount lazily and has the decryptor remove
  // the folder, so that the file is in no folder. The decryptor then lives on by itself.
  IOReturn finish();

 private:
  pid_t pid_ = -1;
  int socket_ = -1;
  int plain_ = -1;
  std::string folder_;
};

// Where the decryptor is: beside the running program, or in ../libexec/vorn/ from its folder.
// Only a regular file owned by root (or this user) that no one else may write is taken. Empty
// when there is none.
std::string encrypted_decryptor_path();
