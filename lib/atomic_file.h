// A file that appears whole or not at all: written into a temporary file in the same folder
// (unnamed where the file system allows, so that a writer that is killed leaves nothing
// either), flushed to the disk, renamed over its name, and the folder flushed so that the new
// name survives a crash too. A failure before the rename leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // A file not committed is removed.
  ~AtomicFile();

  // Creates the temporary file beside `path` for writing, with `mode` less the umask, as a
  // new file of that name would get. 0, or -errno.
  int create(const std::string& path, mode_t mode = 0666);
  // The temporary file's descriptor (close-on-exec), -1 before create and after commit.
  int fd() const { return fd_; }
  // Flushes the file, gives it its name and flushes the folder. With `replace` false the name
  // must still be free: a file that appeared there meanwhile stays, and this answers -EEXIST.
  // 0, or -errno; unless the folder's flush failed (the file is in place then, the error still
  // answered), nothing is left behind.
  int commit(bool replace = true);
  // Removes the temporary file.
  void discard();

 private:
  int nameUnnamed(bool replace);

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};

// Writes `bytes` as the whole content of `path` through an AtomicFile. 0, or -errno.
int atomic_write_file(const std::string& path, std::string_view bytes, mode_t mode = 0666);
