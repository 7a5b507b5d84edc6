// One resource fetched over HTTP or HTTPS with libcurl into its file: into FILE.part first,
// resuming a part left by an earlier try with a Range request, at most the expected size, then
// checked against its SHA-256, synced and renamed to FILE. Nothing appears at FILE before the
// checksum matched.
#pragma once

#include <functional>
#include <string>

namespace photos_sqlite {

struct DownloadLimits {
  long connectTimeoutMs = 10000;  // no connection within this: the download fails
  long lowSpeedBytesPerSecond = 1024;
  long lowSpeedSeconds = 30;  // less than the speed above for this long: it fails
  long maxRedirects = 5;
};

struct ResourceDownload {
  std::string url;
  int folder = -1;   // the folder the file goes into (the library's cache folder)
  std::string name;  // the file's name in it
  long long size = 0;
  std::string sha256;  // lower-case hex
};

// False with the reason ("HTTP 404", "checksum mismatch", "larger than expected", libcurl's
// message). A part whose bytes are known bad is removed; any other keeps it for the next try.
// cancelled is asked now and then; true ends the download, keeping its part.
bool FetchResource(const ResourceDownload& download, const DownloadLimits& limits,
                   const std::function<bool()>& cancelled, std::string* error);

}  // namespace photos_sqlite
