#include "platform/photos/sqlite/http_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/photos/sqlite/checksum.h"

namespace photos_sqlite {

namespace {

constexpr std::size_t kReadBack = 1 << 16;

struct FreeDigest {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FreeCurl {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The part file and what is known of its bytes while the body arrives.
struct Transfer {
  int fd = -1;
  long long have = 0;      // bytes in the part file
  long long expected = 0;  // resource_size
  long long resumeFrom = 0;
  bool started = false;  // the first body bytes of the final answer have come
  bool bad = false;      // the part's bytes are known bad
  std::string reason;    // why the transfer was stopped from here
  long status = 0;
  long long rangeStart = -1;  // from the final answer's Content-Range
  std::unique_ptr<EVP_MD_CTX, FreeDigest> digest;
  CURL* curl = nullptr;
  const std::function<bool()>* cancelled = nullptr;
};

bool RestartDigest(Transfer* transfer) {
  return EVP_DigestInit_ex(transfer->digest.get(), EVP_sha256(), nullptr) == 1;
}

size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::string line(data, size * count);
  // Every answer (a redirect too) starts anew with its status line.
  if (line.compare(0, 5, "HTTP/") == 0) {
    transfer->rangeStart = -1;
  } else if (line.size() > 14 && strncasecmp(line.c_str(), "content-range:", 14) == 0) {
    const char* value = line.c_str() + 14;
    while (*value == ' ' || *value == '\t') ++value;
    long long start = -1;
    if (std::sscanf(value, "bytes %lld-", &start) == 1) transfer->rangeStart = start;
  }
  return size * count;
}

// Decides at the first body byte what the answer means for the part.
bool StartBody(Transfer* transfer) {
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &transfer->status);
  if (transfer->status >= 400) {
    transfer->reason = "HTTP " + std::to_string(transfer->status);
    return false;
  }
  if (transfer->status == 206 && transfer->resumeFrom > 0 &&
      transfer->rangeStart == transfer->resumeFrom) {
    return true;  // the rest of the part
  }
  // Anything else is the whole file from its first byte.
  if (ftruncate(transfer->fd, 0) != 0 || !RestartDigest(transfer)) {
    transfer->reason = std::string("cannot write the download: ") + std::strerror(errno);
    return false;
  }
  transfer->have = 0;
  if (transfer->status == 206) {
    transfer->reason = "the server answered another range";
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  size_t bytes = size * count;
  if (!transfer->started) {
    transfer->started = true;
    if (!StartBody(transfer)) return CURL_WRITEFUNC_ERROR;
  }
  if (transfer->have + static_cast<long long>(bytes) > transfer->expected) {
    transfer->reason = "larger than expected";
    transfer->bad = true;
    return CURL_WRITEFUNC_ERROR;
  }
  size_t done = 0;
  while (done < bytes) {
    ssize_t put = pwrite(transfer->fd, data + done, bytes - done,
                         transfer->have + static_cast<long long>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      transfer->reason = std::string("cannot write the download: ") + std::strerror(errno);
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<size_t>(put);
  }
  EVP_DigestUpdate(transfer->digest.get(), data, bytes);
  transfer->have += static_cast<long long>(bytes);
  return bytes;
}

int OnProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(context);
  if (transfer->cancelled && *transfer->cancelled && (*transfer->cancelled)()) {
    transfer->reason = "the download was cancelled";
    return 1;
  }
  return 0;
}

// The bytes already in the part go into the checksum first.
bool DigestPart(Transfer* transfer) {
  std::string buffer(kReadBack, '\0');
  long long at = 0;
  while (at < transfer->have) {
    ssize_t got = pread(transfer->fd, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    EVP_DigestUpdate(transfer->digest.get(), buffer.data(), static_cast<size_t>(got));
    at += got;
  }
  return true;
}

std::string Checksum(Transfer* transfer) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(transfer->digest.get(), digest, &size) != 1) return {};
  return HexDigits(digest, size);
}

bool Perform(const ResourceDownload& download, const DownloadLimits& limits, Transfer* transfer,
             std::string* error) {
  std::unique_ptr<CURL, FreeCurl> curl(curl_easy_init());
  if (!curl) {
    *error = "cannot start libcurl";
    return false;
  }
  transfer->curl = curl.get();
  CURL* c = curl.get();
  char message[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, download.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Fewer, larger writes into the part file.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.maxRedirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  std::string range;
  if (transfer->resumeFrom > 0) {
    range = std::to_string(transfer->resumeFrom) + "-";
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  }
  CURLcode code = curl_easy_perform(c);
  if (!transfer->reason.empty()) {
    *error = transfer->reason;
    return false;
  }
  if (code != CURLE_OK) {
    *error = message[0] != '\0' ? message : curl_easy_strerror(code);
    while (!error->empty() && error->back() == '\n') error->pop_back();
    return false;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer->status);
  if (transfer->status >= 400) {
    *error = "HTTP " + std::to_string(transfer->status);
    return false;
  }
  if (!transfer->started) {
    // An empty body: the whole file is empty, or the part was already whole.
    if (transfer->status != 206 && (ftruncate(transfer->fd, 0) != 0 || !RestartDigest(transfer))) {
      *error = std::string("cannot write the download: ") + std::strerror(errno);
      return false;
    }
    if (transfer->status != 206) transfer->have = 0;
  }
  return true;
}

}  // namespace

bool FetchResource(const ResourceDownload& download, const DownloadLimits& limits,
                   const std::function<bool()>& cancelled, std::string* error) {
  InitCurlOnce();
  // A named part rather than an atomic file: a later try resumes from it with a Range request.
  std::string part = download.name + ".part";
  Transfer transfer;
  transfer.expected = download.size;
  transfer.cancelled = &cancelled;
  transfer.digest.reset(EVP_MD_CTX_new());
  if (!transfer.digest || !RestartDigest(&transfer)) {
    *error = "cannot compute checksums";
    return false;
  }
  transfer.fd = openat(download.folder, part.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (transfer.fd < 0) {
    *error = part + ": " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  bool regular = fstat(transfer.fd, &status) == 0 && S_ISREG(status.st_mode);
  if (!regular) {
    close(transfer.fd);
    *error = part + ": not a regular file";
    return false;
  }
  // A part as long as the file or longer would be asked for nothing: it is fetched anew.
  transfer.have = status.st_size < download.size ? status.st_size : 0;
  if (transfer.have != status.st_size && ftruncate(transfer.fd, 0) != 0) transfer.have = -1;
  if (transfer.have < 0 || !DigestPart(&transfer)) {
    close(transfer.fd);
    *error = part + ": " + std::strerror(errno);
    return false;
  }
  transfer.resumeFrom = transfer.have;
  bool fetched = Perform(download, limits, &transfer, error);
  if (fetched && transfer.have < transfer.expected) {
    *error = "shorter than expected";
    fetched = false;
  } else if (fetched && Checksum(&transfer) != download.sha256) {
    *error = "checksum mismatch";
    transfer.bad = true;
    fetched = false;
  }
  if (fetched && fsync(transfer.fd) != 0) {
    *error = part + ": " + std::strerror(errno);
    fetched = false;
  }
  if (close(transfer.fd) != 0 && fetched) {
    *error = part + ": " + std::strerror(errno);
    fetched = false;
  }
  if (!fetched) {
    if (transfer.bad) unlinkat(download.folder, part.c_str(), 0);
    return false;
  }
  if (renameat(download.folder, part.c_str(), download.folder, download.name.c_str()) != 0) {
    *error = download.name + ": " + std::strerror(errno);
    return false;
  }
  // The rename itself reaches the disk before the library says the photo is there; when it cannot,
  // the download failed, and a later try fetches it again.
  if (fsync(download.folder) != 0) {
    *error = download.name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace photos_sqlite
