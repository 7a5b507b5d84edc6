// Reading JSON that comes from outside: bounded in size and in depth, and every failure of the
// JSON library (malformed text, a number out of range, bytes that are no UTF-8) an error with a
// one-line reason in plain ASCII, never an exception that escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Deeper nesting is refused before the text is parsed.
constexpr std::size_t kMaxJsonDepth = 512;
// A file a host reads holds at most this much.
constexpr std::size_t kMaxInputFileBytes = 16 * 1024 * 1024;

// Parses one JSON text: one value and nothing after it but whitespace. False and the reason on
// any failure; the value is then unchanged.
bool ParseJson(std::string_view text, nlohmann::json* value, std::string* error);
bool ParseJson(std::string_view text, nlohmann::ordered_json* value, std::string* error);

// The deepest nesting of arrays and objects in the text, counted without parsing it (brackets
// inside strings do not count). Stops counting once past the limit.
std::size_t JsonNestingDepth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The text as one line of printable ASCII: every other byte is written as \xHH. For reasons that
// may hold outside bytes (texts of the JSON library repeat the raw bytes they last read; paths).
std::string OneLineReason(std::string_view text);

// Reads all of a file (standard input for an empty path) as a stream, up to
// `limit` bytes; more is refused without being read whole. False and the reason (the file is a
// folder, cannot be opened or read, or is over the limit).
bool ReadInputFile(const std::string& path, std::size_t limit, std::string* bytes,
                   std::string* error);

// Reads a descriptor line by line (an input stream of a host); a line past the limit is dropped
// and reported as too long. At most the limit and one read are ever kept, whatever arrives.
class BoundedLineReader {
 public:
  BoundedLineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}
  // The next line without its newline, also a last one without a newline; false at the end of
  // input (or a read error).
  bool next(std::string* line, bool* tooLong);

 private:
  int fd_;
  std::size_t limit_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool dropping_ = false;
  bool ended_ = false;
};
