// null-fuse-server FOLDER SIZE: serves FOLDER/disk, SIZE bytes, through FUSE as vorn-decryptor
// serves a plain disk (the same request size, options and threads, replies from the same kind of
// buffer), but every reply's bytes are ready: no decryption and no copy of its own. What it spends
// per MiB read through a loop device is the least that any server spends on that path.
//
// It makes FOLDER (one that exists is not its own), mounts it and writes "mounted" once
// FOLDER/disk can be opened. The line "detached" on its input (sent once the file is attached and
// the mount detached) has it remove FOLDER and answer "ok"; it then serves on every thread until
// the kernel ends the connection, when the loop device lets go of the file. Its input ending
// before that unmounts FOLDER, removes it and ends the server.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/iokit/linux/decryptor/plain_disk.h"

namespace {

constexpr fuse_ino_t kDiskInode = 2;
constexpr const char* kFileName = "disk";
constexpr double kAttributeTimeout = 86400.0;
constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;
// As many threads as the decryptor serves with.
constexpr long kMaxWorkers = 4;

std::uint64_t diskSize = 0;
// The ready bytes of the thread that serves the request.
thread_local const char* replyBuffer = nullptr;

// A huge page of its own, as the decryptor's reply buffer is, filled once.
char* MapReplyBuffer() {
  void* map =
      mmap(nullptr, 2 * kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  auto* begin = static_cast<char*>(map);
  std::size_t head =
      (kHugePageSize - reinterpret_cast<std::uintptr_t>(begin) % kHugePageSize) % kHugePageSize;
  if (head != 0) munmap(begin, head);
  munmap(begin + head + kHugePageSize, kHugePageSize - head);
  char* buffer = begin + head;
  madvise(buffer, kHugePageSize, MADV_HUGEPAGE);
  std::memset(buffer, 0x5a, PlainDisk::kMaxRequest);
  return buffer;
}

struct stat Attributes(fuse_ino_t inode) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  st.st_ino = inode;
  if (inode == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0700;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0400;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(diskSize);
    st.st_blocks = static_cast<blkcnt_t>(diskSize / 512);
  }
  st.st_blksize = static_cast<blksize_t>(kEncryptedChunkSize);
  return st;
}

void Init(void*, fuse_conn_info* connection) {
  connection->max_read = PlainDisk::kMaxRequest;
  connection->max_write = PlainDisk::kMaxRequest;
  connection->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID || std::strcmp(name, kFileName) != 0) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  fuse_entry_param entry;
  std::memset(&entry, 0, sizeof entry);
  entry.ino = kDiskInode;
  entry.attr = Attributes(kDiskInode);
  entry.attr_timeout = kAttributeTimeout;
  entry.entry_timeout = kAttributeTimeout;
  fuse_reply_entry(request, &entry);
}

void GetAttributes(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  if (inode != FUSE_ROOT_ID && inode != kDiskInode) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  struct stat st = Attributes(inode);
  fuse_reply_attr(request, &st, kAttributeTimeout);
}

void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  if (inode != kDiskInode) {
    fuse_reply_err(request, inode == FUSE_ROOT_ID ? EISDIR : ENOENT);
    return;
  }
  if ((file->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(request, EROFS);
    return;
  }
  file->direct_io = 1;
  file->keep_cache = 0;
  fuse_reply_open(request, file);
}

void Read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
  if (offset < 0) {
    fuse_reply_err(request, EINVAL);
    return;
  }
  std::uint64_t start = static_cast<std::uint64_t>(offset);
  std::uint64_t left = start < diskSize ? diskSize - start : 0;
  std::size_t n = size < PlainDisk::kMaxRequest ? size : PlainDisk::kMaxRequest;
  if (n > left) n = static_cast<std::size_t>(left);
  fuse_reply_buf(request, replyBuffer, n);
}

void Flush(fuse_req_t request, fuse_ino_t, fuse_file_info*) {
  fuse_reply_err(request, 0);
}

const fuse_lowlevel_ops kOperations = [] {
  fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = Init;
  ops.lookup = Lookup;
  ops.getattr = GetAttributes;
  ops.open = Open;
  ops.read = Read;
  ops.flush = Flush;
  return ops;
}();

void Answer(const char* line) {
  std::size_t length = std::strlen(line);
  if (write(STDOUT_FILENO, line, length) != static_cast<ssize_t>(length)) {
    std::fprintf(stderr, "null-fuse-server: cannot answer: %s\n", std::strerror(errno));
  }
}

// Requests, one at a time, until the kernel ends the connection.
void ServeRequests(fuse_session* session, const char* buffer) {
  replyBuffer = buffer;
  fuse_buf request;
  std::memset(&request, 0, sizeof request);
  while (!fuse_session_exited(session)) {
    int rc = fuse_session_receive_buf(session, &request);
    if (rc == -EINTR || rc == -EAGAIN) continue;
    if (rc <= 0) break;
    fuse_session_process_buf(session, &request);
  }
  free(request.mem);
}

// Serves on this thread alone, watching the input, until it says "detached"; true then. As in the
// decryptor, the device is read without blocking meanwhile, so that a request that vanishes between
// the poll and the read cannot hide the input's end.
bool ServeUntilDetached(fuse_session* session, const std::string& folder, const char* buffer) {
  replyBuffer = buffer;
  int device = fuse_session_fd(session);
  int flags = fcntl(device, F_GETFL);
  if (flags < 0 || fcntl(device, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  fuse_buf request;
  std::memset(&request, 0, sizeof request);
  bool detached = false;
  while (!detached && !fuse_session_exited(session)) {
    struct pollfd pfds[2] = {{device, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds[1].revents != 0) {
      // The benchmark writes the line at once, and a pipe hands it over whole.
      char line[16];
      ssize_t n = read(STDIN_FILENO, line, sizeof line);
      if (n < 0 && errno == EINTR) continue;
      if (n != 9 || std::memcmp(line, "detached\n", 9) != 0) break;
      Answer(rmdir(folder.c_str()) == 0 ? "ok\n" : "cannot remove the folder\n");
      detached = true;
      continue;
    }
    if (pfds[0].revents == 0) continue;
    int rc = fuse_session_receive_buf(session, &request);
    if (rc == -EINTR || rc == -EAGAIN) continue;
    if (rc <= 0) break;
    fuse_session_process_buf(session, &request);
  }
  free(request.mem);
  if (detached) fcntl(device, F_SETFL, flags);
  return detached;
}

void Serve(fuse_session* session, const std::vector<char*>& buffers, const std::string& folder) {
  if (!ServeUntilDetached(session, folder, buffers[0])) {
    fuse_session_unmount(session);
    rmdir(folder.c_str());
    return;
  }
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < buffers.size(); ++i) {
    try {
      workers.emplace_back(ServeRequests, session, buffers[i]);
    } catch (const std::system_error&) {
      break;
    }
  }
  ServeRequests(session, buffers[0]);
  for (std::thread& worker : workers) worker.join();
}

// A terminal's signals reach the benchmark's whole group: this server outlives them to clean up
// when its input ends.
void IgnoreTerminalSignals() {
  for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigaction(signal, &action, nullptr);
  }
}

fuse_session* Mount(const std::string& folder) {
  std::string options =
      "-ofsname=null,subtype=null-fuse-server,max_read=" + std::to_string(PlainDisk::kMaxRequest);
  char program[] = "null-fuse-server";
  char* argv[] = {program, options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, argv);
  fuse_session* session = fuse_session_new(&args, &kOperations, sizeof kOperations, nullptr);
  if (session == nullptr || fuse_session_mount(session, folder.c_str()) != 0) {
    if (session != nullptr) fuse_session_destroy(session);
    return nullptr;
  }
  return session;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  if (argc == 3) diskSize = std::strtoull(argv[2], &end, 10);
  if (argc != 3 || argv[1][0] != '/' || end == argv[2] || *end != '\0' || diskSize == 0 ||
      diskSize % 512 != 0) {
    std::fprintf(stderr, "usage: null-fuse-server /FOLDER SIZE (a multiple of 512)\n");
    return 2;
  }
  std::string folder = argv[1];
  IgnoreTerminalSignals();
  // The decryptor's memory is locked as it is first used; so is this server's.
  if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
    std::fprintf(stderr, "null-fuse-server: mlockall: %s\n", std::strerror(errno));
    return 1;
  }
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  long count = processors < 1 ? 1 : processors < kMaxWorkers ? processors : kMaxWorkers;
  std::vector<char*> buffers;
  for (long i = 0; i < count; ++i) {
    buffers.push_back(MapReplyBuffer());
    if (buffers.back() == nullptr) {
      std::fprintf(stderr, "null-fuse-server: no memory for the reply buffers\n");
      return 1;
    }
  }
  if (mkdir(folder.c_str(), 0700) != 0) {
    std::fprintf(stderr, "null-fuse-server: %s: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  fuse_session* session = Mount(folder);
  if (session == nullptr) {
    rmdir(folder.c_str());
    std::fprintf(stderr, "null-fuse-server: cannot mount %s\n", folder.c_str());
    return 1;
  }
  Answer("mounted\n");
  Serve(session, buffers, folder);
  fuse_session_destroy(session);
  return 0;
}
