#include "lib/json_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t kMaxReasonBytes = 300;

template <typename Json>
bool Parse(std::string_view text, Json* value, std::string* error) {
  // The library's reader takes a NUL for the end of its input and would accept whatever follows
  // it; a NUL is valid nowhere in a JSON text (inside a string it must be escaped).
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    *error = "a NUL byte at offset " + std::to_string(nul);
    return false;
  }
  if (JsonNestingDepth(text) > kMaxJsonDepth) {
    *error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  try {
    *value = Json::parse(text.begin(), text.end());
    return true;
  } catch (const nlohmann::json::exception& failure) {
    // "[json.exception.out_of_range.406] number overflow ..." without its bracketed prefix.
    std::string_view what = failure.what();
    if (std::size_t end = what.find("] ");
        what.rfind("[json.exception.", 0) == 0 && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    // The library's text repeats what it last read, which may be a whole long string.
    bool cut = what.size() > kMaxReasonBytes;
    *error = OneLineReason(what.substr(0, kMaxReasonBytes)) + (cut ? "..." : "");
  } catch (const std::exception& failure) {
    *error = OneLineReason(failure.what());
  }
  return false;
}

}  // namespace

bool ParseJson(std::string_view text, nlohmann::json* value, std::string* error) {
  return Parse(text, value, error);
}

bool ParseJson(std::string_view text, nlohmann::ordered_json* value, std::string* error) {
  return Parse(text, value, error);
}

std::size_t JsonNestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string OneLineReason(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

bool ReadInputFile(const std::string& path, std::size_t limit, std::string* bytes,
                   std::string* error) {
  int fd = STDIN_FILENO;
  const std::string name = path.empty() ? std::string("standard input") : path;
  if (!path.empty()) {
    fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot open " + name + ": " + std::strerror(errno);
      return false;
    }
  }
  auto fail = [&](const std::string& reason) {
    if (fd != STDIN_FILENO) close(fd);
    *error = reason;
    return false;
  };
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
    return fail("cannot read " + name + ": it is a folder");
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<unsigned long long>(status.st_size) > limit) {
    return fail(name + " is larger than " + std::to_string(limit) + " bytes");
  }
  std::string contents;
  char chunk[65536];
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + name + ": " + std::strerror(errno));
    if (n == 0) break;
    if (contents.size() + static_cast<std::size_t>(n) > limit) {
      return fail(name + " is larger than " + std::to_string(limit) + " bytes");
    }
    contents.append(chunk, static_cast<std::size_t>(n));
  }
  if (fd != STDIN_FILENO) close(fd);
  *bytes = std::move(contents);
  return true;
}

bool BoundedLineReader::next(std::string* line, bool* tooLong) {
  line->clear();
  *tooLong = false;
  while (true) {
    std::size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      // The newline may have come in the same read as the bytes that put the line past the limit.
      *tooLong = dropping_ || newline > limit_;
      if (!*tooLong) line->assign(buffer_, 0, newline);
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      dropping_ = false;
      return true;
    }
    if (buffer_.size() > limit_) {
      dropping_ = true;
      buffer_.clear();
    }
    scanned_ = buffer_.size();
    if (ended_) {
      if (buffer_.empty() && !dropping_) return false;
      // The last line has no newline.
      *tooLong = dropping_;
      if (!dropping_) line->swap(buffer_);
      buffer_.clear();
      scanned_ = 0;
      dropping_ = false;
      return true;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}
