// What photo-cloud answers, apart from its HTTP layer: a request's method, decoded path and
// Range header in, a status, fields and the part of an open file to send out. Read-only: GET and
// HEAD of regular files under the folder, a single range, nothing through a symbolic link, no
// name starting with ".", no listings.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct CloudFile {
  explicit CloudFile(int descriptor) : fd(descriptor) {}
  ~CloudFile();
  CloudFile(const CloudFile&) = delete;
  CloudFile& operator=(const CloudFile&) = delete;
  int fd;
};

struct CloudAnswer {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;                 // the text of an answer without a file
  std::shared_ptr<CloudFile> file;  // for 200 and 206: the bytes [offset, offset + length)
  long long offset = 0;
  long long length = 0;
  std::string contentType;
};

// rootFd: the served folder. path: the request's path, percent-decoded. range: the Range
// field's value, empty when there is none.
CloudAnswer AnswerCloudRequest(int rootFd, const std::string& method, const std::string& path,
                               const std::string& range);

// The range of a single "bytes=" range over a file of `size` bytes: true with offset and length
// when it applies, false with *unsatisfiable set when it cannot, false alone when the field is
// to be ignored (malformed, or more than one range).
bool ParseByteRange(const std::string& range, long long size, long long* offset, long long* length,
                    bool* unsatisfiable);
