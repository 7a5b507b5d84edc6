#include "platform/iokit/linux/encrypted_attach.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "lib/spawn.h"
#include "platform/foundation.h"
#include "platform/iokit/disk_image_driver.h"
#include "platform/iokit/linux/backend_programs.h"
#include "platform/iokit/linux/decryptor_protocol.h"
#include "platform/iokit/linux/host_path.h"

namespace {

using Clock = std::chrono::steady_clock;

// The decryptor answers within moments; one that has not in this time is stuck.
constexpr int kReplyTimeoutMs = 30000;
constexpr auto kExitTimeout = std::chrono::seconds(10);

constexpr const char* kDecryptorName = "vorn-decryptor";

// Started with an empty environment, /dev/null on 0, 1 and 2 (never vorn's streams: a caller
// reading vorn's output would wait for the decryptor's end too), its end of the pair on 3 and
// nothing else, default signal dispositions and an empty signal mask. 0, or -errno.
int Spawn(const std::string& program, int socket, pid_t* pid) {
  SpawnRequest request;
  request.program = program;
  request.arguments = {kDecryptorName};
  request.extra = {{socket, kDecryptorSocketFd}};
  request.nullDevice = hostpath("/dev/null");
  return spawn_child(request, pid);
}

// Reaps the decryptor, killing it when it does not end in time.
void Reap(pid_t pid) {
  int status = 0;
  spawn_wait(pid, Clock::now() + kExitTimeout, &status);
}

// A DecryptorStart made of three parts, so that the keys go out from their locked page and are
// copied nowhere on the way: the message holds the tag and the folder, `keys` the keys.
int SendStart(int socket, const DecryptorStart& start, const ImageKeys& keys, int image) {
  static_assert(offsetof(DecryptorStart, keys) == 8 &&
                offsetof(DecryptorStart, folder) == 8 + sizeof(ImageKeys));
  iovec io[3] = {{const_cast<DecryptorStart*>(&start), offsetof(DecryptorStart, keys)},
                 {const_cast<ImageKeys*>(&keys), sizeof keys},
                 {const_cast<char*>(start.folder), sizeof start.folder}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  msghdr message;
  std::memset(&message, 0, sizeof message);
  message.msg_iov = io;
  message.msg_iovlen = 3;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &image, sizeof image);
  ssize_t n;
  while ((n = sendmsg(socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n < 0) return -errno;
  return n == static_cast<ssize_t>(sizeof start) ? 0 : -EIO;
}

// The decryptor's answer: 0 or its errno; -errno when it sent none.
int ReceiveReply(int socket) {
  struct pollfd pfd = {socket, POLLIN, 0};
  int ready;
  while ((ready = poll(&pfd, 1, kReplyTimeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready == 0) return -ETIMEDOUT;
  if (ready < 0) return -errno;
  DecryptorReply reply;
  ssize_t n;
  while ((n = recv(socket, &reply, sizeof reply, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return -errno;
  if (n != static_cast<ssize_t>(sizeof reply)) return -EPIPE;
  return reply.error;
}

IOReturn DecryptorFailure(int error) {
  switch (error) {
    case EPERM: return kIOReturnNotPermitted;
    case EINVAL: return kIOReturnBadArgument;
    default: return kIOReturnIOError;
  }
}

}  // namespace

IOReturn encrypted_image_kind(int image, ImageKind* kind, EncryptedImageHeader* header) {
  off_t end = lseek(image, 0, SEEK_END);
  if (end < 0) return kIOReturnIOError;
  std::uint8_t bytes[kEncryptedHeaderSize];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = pread(image, bytes + got, sizeof bytes - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kIOReturnIOError;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  *kind = encimg_parse_header(bytes, got, static_cast<std::uint64_t>(end), header);
  return kIOReturnSuccess;
}

IOReturn encrypted_request_keys(const id& secrets, ImageKeys* keys) {
  auto dictionary = As<NSDictionary>(secrets);
  auto encryption =
      dictionary ? As<NSData>(dictionary->objectForKey(kRequestEncryptionKeyKey)) : nullptr;
  auto hmac = dictionary ? As<NSData>(dictionary->objectForKey(kRequestHmacKeyKey)) : nullptr;
  if (!encryption || !hmac || encryption->length() != kEncryptionKeySize ||
      hmac->length() != kHmacKeySize) {
    return kIOReturnBadArgument;
  }
  std::memcpy(keys->encryption, encryption->bytes(), kEncryptionKeySize);
  std::memcpy(keys->hmac, hmac->bytes(), kHmacKeySize);
  return kIOReturnSuccess;
}

std::string encrypted_decryptor_path() {
  return backend_program_path(kDecryptorName);
}

EncryptedDisk::~EncryptedDisk() {
  if (plain_ >= 0) close(plain_);
  // Closing our end before the mount was detached makes the decryptor unmount and end.
  if (socket_ >= 0) close(socket_);
  if (pid_ > 0) Reap(pid_);
}

IOReturn EncryptedDisk::start(int image, bool readOnly, const ImageKeys& keys,
                              const std::string& identifier) {
  std::string program = encrypted_decryptor_path();
  if (program.empty()) return kIOReturnNotFound;
  // The identifier names a folder: a UUID's hexadecimal digits and dashes only.
  if (identifier.empty() ||
      identifier.find_first_not_of("0123456789ABCDEFabcdef-") != std::string::npos) {
    return kIOReturnBadArgument;
  }
  folder_ = hostpath("/run/vorn/" + identifier);
  if (folder_.size() >= kDecryptorFolderMax) return kIOReturnBadArgument;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return kIOReturnNoResources;
  socket_ = pair[0];
  int theirs = pair[1];
  int spawned = Spawn(program, theirs, &pid_);
  close(theirs);
  if (spawned < 0) {
    pid_ = -1;
    return spawned == -ENOENT ? kIOReturnNotFound : kIOReturnIOError;
  }

  DecryptorStart message;
  std::memset(&message, 0, sizeof message);
  message.tag = kDecryptorStartTag;
  message.writable = readOnly ? 0 : 1;
  std::memcpy(message.folder, folder_.data(), folder_.size());
  int sent = SendStart(socket_, message, keys, image);
  if (sent < 0) return kIOReturnIOError;
  if (int reply = ReceiveReply(socket_); reply != 0) {
    return reply < 0 ? kIOReturnIOError : DecryptorFailure(reply);
  }
  std::string file = folder_ + "/" + kDecryptorFileName;
  plain_ = open(file.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY);
  return plain_ >= 0 ? kIOReturnSuccess : kIOReturnIOError;
}

IOReturn EncryptedDisk::finish() {
  if (umount2(folder_.c_str(), MNT_DETACH) != 0) return kIOReturnIOError;
  char detached = kDecryptorDetached;
  if (send(socket_, &detached, 1, MSG_NOSIGNAL) != 1 || ReceiveReply(socket_) != 0) {
    // The mount is gone already; the folder may not be.
    rmdir(folder_.c_str());
    return kIOReturnIOError;
  }
  close(socket_);
  socket_ = -1;
  pid_ = -1;
  return kIOReturnSuccess;
}
