// What the backend and vorn-decryptor say on their socket pair (SOCK_SEQPACKET, so that every
// message arrives whole or not at all). The backend sends a DecryptorStart with the opened image
// (SCM_RIGHTS); the decryptor answers a DecryptorReply once it serves the plain disk at
// FOLDER/disk, or why it cannot. Once the backend has detached the mount it sends
// kDecryptorDetached; the decryptor removes the folder and answers again. Keys travel only here.
#pragma once

#include <cstdint>

#include "lib/encrypted_image.h"

// The decryptor's end of the pair is this descriptor in the decryptor.
constexpr int kDecryptorSocketFd = 3;
constexpr std::uint32_t kDecryptorStartTag = 0x56444331;  // "VDC1"
constexpr std::size_t kDecryptorFolderMax = 256;
// The name of the plain disk's file in the folder.
constexpr const char* kDecryptorFileName = "disk";
// Reads and writes of the plain disk are at most this long.
constexpr std::size_t kDecryptorRequestMax = 1024 * 1024;

struct DecryptorStart {
  std::uint32_t tag;
  std::uint32_t writable;  // 1 when the image was opened read-write
  ImageKeys keys;
  char folder[kDecryptorFolderMax];  // the mount folder, NUL-terminated, /run/vorn/IDENTIFIER
};

struct DecryptorReply {
  std::int32_t error;  // 0, or the errno of the step that failed
};

constexpr char kDecryptorDetached = 'D';
