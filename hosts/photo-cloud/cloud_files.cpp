/*
 * Answers a request for a file below a root folder with a status, header fields and, on success,
 * an open file plus the part of it to send. The path is checked as text, opened relative to the
 * root descriptor, and only then measured, so type and size belong to the very file that is
 * served. The body is not read here: the answer shares ownership of the CloudFile, whose
 * destructor closes the descriptor.
 */
#include "hosts/photo-cloud/cloud_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

CloudFile::~CloudFile() {
  if (fd >= 0) close(fd);
}

namespace {

CloudAnswer Text(int status, const std::string& text) {
  CloudAnswer answer;
  answer.status = status;
  answer.body = text + "\n";
  answer.contentType = "text/plain; charset=utf-8";
  return answer;
}

// Every name of the path is a plain visible name: none empty, none starting with ".".
bool IsServedPath(const std::string& path) {
  // "/" alone names no file. A NUL byte would cut the path short at c_str(), so that the path
  // opened would not be the one checked.
  if (path.size() < 2 || path[0] != '/' || path.find('\0') != std::string::npos ||
      path.size() >= PATH_MAX) {
    return false;
  }
  std::size_t at = 1;
  // The bound is inclusive so that a trailing slash is caught: for "/a/" the last round starts at
  // 3, finds an empty name and refuses. The dot test covers "..", "." and hidden files alike.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end == at || path[at] == '.') return false;
    at = end + 1;
  }
  return true;
}

int OpenBeneath(int rootFd, const std::string& relative) {
  open_how how{};
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the caller turns away what is
  // no regular file afterwards.
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // The kernel enforces this during the lookup itself, so a folder swapped for a link meanwhile is
  // refused too. RESOLVE_BENEATH also refuses absolute paths, hence the caller strips the leading
  // "/".
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return -1;  // without openat2 a link on the way could not be refused: nothing is served
}

std::string MediaType(const std::string& path) {
  std::size_t dot = path.rfind('.');
  std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
  // tolower is undefined for negative values, which a plain char above 127 can be.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  return "application/octet-stream";
}

bool Number(const std::string& text, long long* value) {
  // Eighteen digits always fit a long long, so the sum below cannot overflow.
  if (text.empty() || text.size() > 18) return false;
  long long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  *value = result;
  return true;
}

}  // namespace

// Has three outcomes: true with offset and length set; false alone, when the range is to be
// ignored; false with *unsatisfiable, when it is well formed but selects nothing. Offset and
// length are untouched unless it returns true.
bool ParseByteRange(const std::string& range, long long size, long long* offset, long long* length,
                    bool* unsatisfiable) {
  *unsatisfiable = false;
  if (range.compare(0, 6, "bytes=") != 0) return false;
  std::string value = range.substr(6);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  std::size_t dash = value.find('-');
  if (dash == std::string::npos || value.find(',') != std::string::npos) return false;
  std::string first = value.substr(0, dash), last = value.substr(dash + 1);
  long long start = 0, end = 0;
  // "bytes=-500" of a 1000-byte file gives offset 500, length 500; of a 200-byte file, the whole
  // file from 0.
  if (first.empty()) {
    // The last N bytes.
    if (!Number(last, &end)) return false;
    if (end == 0 || size == 0) {
      *unsatisfiable = true;
      return false;
    }
    *length = end < size ? end : size;
    *offset = size - *length;
    return true;
  }
  // An end before the start, as in "bytes=5-2", counts as malformed and not as unsatisfiable.
  if (!Number(first, &start) || (!last.empty() && (!Number(last, &end) || end < start)))
    return false;
  if (start >= size) {
    *unsatisfiable = true;
    return false;
  }
  // The end is inclusive and cut to the last byte: "bytes=900-2000" of 1000 bytes gives end 999,
  // offset 900, length 100.
  if (last.empty() || end >= size) end = size - 1;
  *offset = start;
  *length = end - start + 1;
  return true;
}

CloudAnswer AnswerCloudRequest(int rootFd, const std::string& method, const std::string& path,
                               const std::string& range) {
  if (method != "GET" && method != "HEAD") {
    CloudAnswer answer = Text(405, "only GET and HEAD");
    answer.fields.emplace_back("Allow", "GET, HEAD");
    return answer;
  }
  if (!IsServedPath(path)) return Text(404, "not found");
  auto file = std::make_shared<CloudFile>(OpenBeneath(rootFd, path.substr(1)));
  struct stat status {};
  // Folders, devices and FIFOs get the same 404 as a missing file.
  if (file->fd < 0 || fstat(file->fd, &status) != 0 || !S_ISREG(status.st_mode))
    return Text(404, "not found");
  long long size = status.st_size;
  CloudAnswer answer;
  answer.fields.emplace_back("Accept-Ranges", "bytes");
  answer.contentType = MediaType(path);
  answer.file = file;
  answer.status = 200;
  answer.length = size;
  long long offset = 0, length = 0;
  bool unsatisfiable = false;
  // A range that is ignored leaves the 200 answer for the whole file as set up above. The method
  // plays no part from here on, so HEAD gets the same answer as GET.
  if (!range.empty() && ParseByteRange(range, size, &offset, &length, &unsatisfiable)) {
    answer.status = 206;
    answer.offset = offset;
    answer.length = length;
    answer.fields.emplace_back("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                    std::to_string(offset + length - 1) + "/" +
                                                    std::to_string(size));
  } else if (unsatisfiable) {
    // A fresh answer, so that neither the file nor its media type goes out with the refusal; the
    // descriptor closes on return.
    CloudAnswer refused = Text(416, "range not satisfiable");
    refused.fields.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return refused;
  }
  return answer;
}
