// vorn-decryptor: serves the plain disk of one encrypted image as the file FOLDER/disk through
// FUSE, for a loop device to attach. It is started by the Linux backend with its end of a socket
// pair on descriptor 3 and nothing else; the keys and the opened image come over that pair.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/encrypted_image.h"
#include "lib/file_descriptors.h"
#include "platform/iokit/linux/decryptor/plain_disk.h"
#include "platform/iokit/linux/decryptor_protocol.h"

namespace {

constexpr fuse_ino_t kDiskInode = 2;
// A backend that has started the decryptor sends the keys at once; one that does not in this
// time is gone or stuck.
constexpr int kStartTimeoutMs = 30000;
// The plain disk's attributes never change, so the kernel may keep them.
constexpr double kAttributeTimeout = 86400.0;

// Once the mount is detached, this many threads at most serve requests at once: the loop device
// reads the file with direct I/O, and the kernel sends a large read as several requests at once.
constexpr long kMaxWorkers = 4;

struct Server {
  // One plain disk, with its own cipher and buffers, for every thread that serves requests.
  std::vector<std::unique_ptr<PlainDisk>> disks;
  // A write that covers part of a chunk reads, merges and writes it back, and a read while a
  // chunk is written could decrypt half of each: writes go one at a time, and never beside reads.
  std::shared_mutex chunks;
};

// The plain disk of the thread that serves the request.
thread_local PlainDisk* workerDisk = nullptr;

Server& ServerOf(fuse_req_t request) {
  return *static_cast<Server*>(fuse_req_userdata(request));
}
PlainDisk& DiskOf(fuse_req_t) {
  return *workerDisk;
}

struct stat Attributes(const PlainDisk& disk, fuse_ino_t inode) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  st.st_ino = inode;
  if (inode == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0700;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | (disk.writable() ? 0600 : 0400);
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(disk.size());
    st.st_blocks = static_cast<blkcnt_t>(disk.size() / 512);
  }
  st.st_blksize = static_cast<blksize_t>(kEncryptedChunkSize);
  return st;
}

void Init(void*, fuse_conn_info* connection) {
  // The mount option alone is not enough: libfuse must also be told, or it refuses reads of that
  // size and its loop ends.
  connection->max_read = PlainDisk::kMaxRequest;
  connection->max_write = PlainDisk::kMaxRequest;
  connection->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID || std::strcmp(name, kDecryptorFileName) != 0) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  fuse_entry_param entry;
  std::memset(&entry, 0, sizeof entry);
  entry.ino = kDiskInode;
  entry.attr = Attributes(DiskOf(request), kDiskInode);
  entry.attr_timeout = kAttributeTimeout;
  entry.entry_timeout = kAttributeTimeout;
  fuse_reply_entry(request, &entry);
}

void GetAttributes(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  if (inode != FUSE_ROOT_ID && inode != kDiskInode) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  struct stat st = Attributes(DiskOf(request), inode);
  fuse_reply_attr(request, &st, kAttributeTimeout);
}

void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  if (inode != kDiskInode) {
    fuse_reply_err(request, inode == FUSE_ROOT_ID ? EISDIR : ENOENT);
    return;
  }
  if ((file->flags & O_ACCMODE) != O_RDONLY && !DiskOf(request).writable()) {
    fuse_reply_err(request, EROFS);
    return;
  }
  if (file->flags & O_TRUNC) {
    fuse_reply_err(request, EPERM);
    return;
  }
  // Plain bytes must not stay in the page cache: they would outlive the decryptor.
  file->direct_io = 1;
  file->keep_cache = 0;
  fuse_reply_open(request, file);
}

void Read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
  if (offset < 0) {
    fuse_reply_err(request, EINVAL);
    return;
  }
  const std::uint8_t* bytes = nullptr;
  std::shared_lock<std::shared_mutex> lock(ServerOf(request).chunks);
  long n = DiskOf(request).read(static_cast<std::uint64_t>(offset), size, &bytes);
  lock.unlock();
  if (n < 0) {
    fuse_reply_err(request, static_cast<int>(-n));
    return;
  }
  fuse_reply_buf(request, reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
}

void Write(fuse_req_t request, fuse_ino_t, const char* bytes, size_t size, off_t offset,
           fuse_file_info*) {
  if (offset < 0) {
    fuse_reply_err(request, EINVAL);
    return;
  }
  std::unique_lock<std::shared_mutex> lock(ServerOf(request).chunks);
  long n = DiskOf(request).write(static_cast<std::uint64_t>(offset),
                                 reinterpret_cast<const std::uint8_t*>(bytes), size);
  lock.unlock();
  if (n < 0) {
    fuse_reply_err(request, static_cast<int>(-n));
    return;
  }
  fuse_reply_write(request, static_cast<size_t>(n));
}

void Sync(fuse_req_t request, fuse_ino_t, int, fuse_file_info*) {
  fuse_reply_err(request, -DiskOf(request).sync());
}

void Flush(fuse_req_t request, fuse_ino_t, fuse_file_info*) {
  fuse_reply_err(request, 0);
}

void SetAttributes(fuse_req_t request, fuse_ino_t, struct stat*, int, fuse_file_info*) {
  // The plain disk's size and mode are the image's; nothing may change them.
  fuse_reply_err(request, EPERM);
}

void ReadFolder(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
  if (inode != FUSE_ROOT_ID) {
    fuse_reply_err(request, ENOTDIR);
    return;
  }
  char buffer[512];
  size_t used = 0;
  const char* names[] = {".", "..", kDecryptorFileName};
  fuse_ino_t inodes[] = {FUSE_ROOT_ID, FUSE_ROOT_ID, kDiskInode};
  for (off_t i = offset; i < 3; ++i) {
    struct stat st = Attributes(DiskOf(request), inodes[i]);
    size_t need =
        fuse_add_direntry(request, buffer + used, sizeof buffer - used, names[i], &st, i + 1);
    if (used + need > sizeof buffer || used + need > size) break;
    used += need;
  }
  fuse_reply_buf(request, buffer, used);
}

const fuse_lowlevel_ops kOperations = [] {
  fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = Init;
  ops.lookup = Lookup;
  ops.getattr = GetAttributes;
  ops.setattr = SetAttributes;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.fsync = Sync;
  ops.readdir = ReadFolder;
  return ops;
}();

void Reply(int socket, int error) {
  DecryptorReply reply = {error};
  while (send(socket, &reply, sizeof reply, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The start message and the image's descriptor; -errno when none came.
int ReceiveStart(int socket, DecryptorStart* start, int* image) {
  struct pollfd pfd = {socket, POLLIN, 0};
  int ready;
  while ((ready = poll(&pfd, 1, kStartTimeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready == 0) return -ETIMEDOUT;
  if (ready < 0) return -errno;
  iovec io = {start, sizeof *start};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message;
  std::memset(&message, 0, sizeof message);
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n < 0) return -errno;
  *image = -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(image, CMSG_DATA(header), sizeof(int));
    }
  }
  if (n != static_cast<ssize_t>(sizeof *start) || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
      start->tag != kDecryptorStartTag || *image < 0 ||
      std::memchr(start->folder, '\0', sizeof start->folder) == nullptr) {
    if (*image >= 0) close(*image);
    return -EINVAL;
  }
  return 0;
}

// The folder is /run/vorn/IDENTIFIER (under whatever root the backend was given): absolute, its
// last part plain, nothing that could climb out.
bool PlainFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/' || folder.find("/.") != std::string::npos ||
      folder.back() == '/')
    return false;
  return folder.find("//") == std::string::npos;
}

// Makes the folder's parent (root's alone) and the folder itself, mode 0700.
int MakeFolder(const std::string& folder) {
  std::string parent = folder.substr(0, folder.rfind('/'));
  if (!parent.empty() && mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return -errno;
  struct stat st;
  if (!parent.empty() &&
      (lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())) {
    return -EPERM;
  }
  if (mkdir(folder.c_str(), 0700) != 0) return -errno;
  return 0;
}

// The image's header again, read here from the descriptor itself: its size, and that the keys fit.
int CheckImage(int image, const ImageKeys& keys, std::uint64_t* diskSize) {
  struct stat st;
  if (fstat(image, &st) != 0) return -errno;
  std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    off_t end = lseek(image, 0, SEEK_END);
    if (end < 0) return -errno;
    fileSize = static_cast<std::uint64_t>(end);
  }
  std::uint8_t header[kEncryptedHeaderSize];
  ssize_t n = pread(image, header, sizeof header, 0);
  if (n < 0) return -errno;
  EncryptedImageHeader parsed;
  if (encimg_parse_header(header, static_cast<std::size_t>(n), fileSize, &parsed) !=
      ImageKind::Encrypted) {
    return -EINVAL;
  }
  if (!encimg_keys_match(parsed, keys)) return -EPERM;
  *diskSize = parsed.diskSize;
  return 0;
}

// Requests, one at a time, until the kernel ends the connection or the session is left.
void ServeRequests(fuse_session* session, PlainDisk* disk) {
  workerDisk = disk;
  fuse_buf buffer;
  std::memset(&buffer, 0, sizeof buffer);
  while (!fuse_session_exited(session)) {
    int rc = fuse_session_receive_buf(session, &buffer);
    if (rc == -EINTR || rc == -EAGAIN) continue;
    if (rc <= 0) break;
    fuse_session_process_buf(session, &buffer);
  }
  free(buffer.mem);
}

// Serves, on this thread alone, until the backend says that the mount is detached; true then.
// The socket is watched with the device: the backend's end closing first means the attach
// failed (or vorn was killed), and the mount and its folder go at once.
bool ServeUntilDetached(fuse_session* session, int socket, const std::string& folder) {
  int device = fuse_session_fd(session);
  // A request can vanish between the poll and the read (its process killed before the request
  // was read): a blocking read would then wait for the next one and miss the socket's end.
  int flags = fcntl(device, F_GETFL);
  if (flags >= 0) fcntl(device, F_SETFL, flags | O_NONBLOCK);
  fuse_buf buffer;
  std::memset(&buffer, 0, sizeof buffer);
  bool detached = false;
  while (!detached && !fuse_session_exited(session)) {
    struct pollfd pfds[2] = {{device, POLLIN, 0}, {socket, POLLIN, 0}};
    if (poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds[1].revents != 0) {
      char message = 0;
      ssize_t n = recv(socket, &message, 1, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n == 1 && message == kDecryptorDetached) {
        // The file is in no folder now; the loop device holds it open.
        Reply(socket, rmdir(folder.c_str()) == 0 ? 0 : errno);
        detached = true;
        continue;
      }
      fuse_session_unmount(session);
      rmdir(folder.c_str());
      break;
    }
    if (pfds[0].revents == 0) continue;
    int rc = fuse_session_receive_buf(session, &buffer);
    if (rc == -EINTR || rc == -EAGAIN) continue;
    if (rc <= 0) break;
    fuse_session_process_buf(session, &buffer);
  }
  free(buffer.mem);
  if (detached && flags >= 0) fcntl(device, F_SETFL, flags & ~O_NONBLOCK);
  return detached;
}

// Serves until the kernel ends the connection: alone until the mount is detached, then with
// a thread for every plain disk, each waiting for requests in a blocking read.
void Serve(fuse_session* session, int socket, const std::string& folder, Server& server) {
  workerDisk = server.disks[0].get();
  if (!ServeUntilDetached(session, socket, folder)) return;
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < server.disks.size(); ++i) {
    try {
      workers.emplace_back(ServeRequests, session, server.disks[i].get());
    } catch (const std::system_error&) {
      break;  // fewer threads serve as well, only slower
    }
  }
  ServeRequests(session, server.disks[0].get());
  for (std::thread& worker : workers) worker.join();
}

// One plain disk a thread, each with the keys, as many as there are processors up to
// kMaxWorkers. 0, -ENOMEM, or -EIO when libcrypto fails.
int MakeDisks(int image, std::uint64_t diskSize, bool writable, const ImageKeys& keys,
              Server* server) {
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  long count = processors < 1 ? 1 : processors < kMaxWorkers ? processors : kMaxWorkers;
  try {
    for (long i = 0; i < count; ++i) {
      server->disks.push_back(std::make_unique<PlainDisk>(image, diskSize, writable));
      if (!server->disks.back()->setKeys(keys)) return -EIO;
    }
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

void IgnoreTerminalSignals() {
  for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigaction(signal, &action, nullptr);
  }
}

// The keys, libcrypto's copies and the plain bytes never reach swap. Pages are locked as they
// are first used, so that memory only reserved (a sanitizer's shadow) is not made resident.
// An errno value, or 0.
int LockMemoryAndStartCrypto() {
  if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) return errno;
  if (!encimg_crypto_init()) return EIO;
  return 0;
}

// vorn's start message: the keys into locked memory, the image, the folder and whether the disks
// may be written. What was received of the keys is wiped wherever it went. -errno or 0.
int ReceiveKeys(int socket, LockedKeys* keys, int* image, std::string* folder, bool* writable) {
  auto start = std::make_unique<DecryptorStart>();
  if (int rc = ReceiveStart(socket, start.get(), image); rc < 0) {
    explicit_bzero(start.get(), sizeof *start);
    return rc;
  }
  std::memcpy(&keys->keys(), &start->keys, sizeof start->keys);
  explicit_bzero(&start->keys, sizeof start->keys);
  *folder = start->folder;
  *writable = start->writable == 1;
  return 0;
}

// The image checked against the keys and its disks made; the keys are wiped once the disks hold
// what they need of them. -errno or 0.
int OpenDisks(int image, bool writable, LockedKeys* keys, Server* server) {
  std::uint64_t diskSize = 0;
  if (int rc = CheckImage(image, keys->keys(), &diskSize); rc < 0) return rc;
  int made = MakeDisks(image, diskSize, writable, keys->keys(), server);
  keys->wipe();
  return made < 0 ? made : 0;
}

// The disks mounted at folder; null, with the folder removed, when that fails.
fuse_session* MountDisks(const std::string& folder, Server* server) {
  std::string options =
      "-ofsname=vorn,subtype=vorn-decryptor,max_read=" + std::to_string(PlainDisk::kMaxRequest);
  char program[] = "vorn-decryptor";
  char* argv[] = {program, options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, argv);
  fuse_session* session = fuse_session_new(&args, &kOperations, sizeof kOperations, server);
  if (session == nullptr || fuse_session_mount(session, folder.c_str()) != 0) {
    if (session != nullptr) fuse_session_destroy(session);
    rmdir(folder.c_str());
    return nullptr;
  }
  return session;
}

// The start failed: vorn hears why, and the decryptor ends.
int Refuse(int socket, int error) {
  Reply(socket, error);
  return 1;
}

}  // namespace

int RunDecryptor() {
  if (!OpenNullOnClosedStandardDescriptors()) return 1;
  prctl(PR_SET_DUMPABLE, 0);
  IgnoreTerminalSignals();
  // Out of vorn's session and process group: a terminal's signals and its hang-up are not ours.
  setsid();
  int socket = kDecryptorSocketFd;
  if (fcntl(socket, F_GETFD) < 0) return 1;
  close_range(kDecryptorSocketFd + 1, ~0u, 0);
  if (int error = LockMemoryAndStartCrypto(); error != 0) return Refuse(socket, error);
  LockedKeys keys;
  if (!keys.valid()) return Refuse(socket, ENOMEM);
  int image = -1;
  std::string folder;
  bool writable = false;
  if (int rc = ReceiveKeys(socket, &keys, &image, &folder, &writable); rc < 0) {
    return Refuse(socket, -rc);
  }
  Server server;
  if (int rc = OpenDisks(image, writable, &keys, &server); rc < 0) return Refuse(socket, -rc);
  if (!PlainFolder(folder)) return Refuse(socket, EINVAL);
  if (int rc = MakeFolder(folder); rc < 0) return Refuse(socket, -rc);
  fuse_session* session = MountDisks(folder, &server);
  if (session == nullptr) return Refuse(socket, EIO);
  Reply(socket, 0);
  Serve(session, socket, folder, server);
  close(socket);
  fuse_session_destroy(session);
  close(image);
  return 0;
}
