/*
 * Sends printf-style log calls to one process-wide sink, which a host can replace while threads
 * are logging. The three os_log functions differ only in level and meet in LogV, which fetches the
 * sink, asks whether the level is on and only then formats. One mutex guards the choice of sink,
 * and each sink here has its own for its lines.
 */
#include "platform/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>

#include "lib/file_descriptors.h"
#include "platform/foundation.h"

// Empty, since the log functions ignore the log object they are given.
struct os_log_s {};

namespace {

os_log_s defaultLog;

// A function-local static is built on first use, so logging also works during static
// initialization of other files.
std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

// Hold SinkMutex() while using the returned reference.
std::shared_ptr<LogSink>& CurrentSink() {
  static std::shared_ptr<LogSink> sink = std::make_shared<StderrLogSink>(false);
  return sink;
}

void LogV(LogLevel level, const char* format, va_list arguments) {
  // This copy keeps the sink alive until the write ends, even if LogSetSink replaces it meanwhile.
  std::shared_ptr<LogSink> sink = LogGetSink();
  // A null sink turns logging off.
  if (!sink || !sink->isEnabled(level)) return;
  std::string message;
  if (FormatStringV(message, format, arguments)) sink->write(level, message);
}

}  // namespace

os_log_t const OS_LOG_DEFAULT = &defaultLog;

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Default: return "default";
    case LogLevel::Info: return "info";
    case LogLevel::Error: return "error";
  }
  return "default";
}

bool StderrLogSink::isEnabled(LogLevel level) const {
  return level != LogLevel::Info || includeInfo_;
}

// An error message of a, LF, b becomes "error: a\nb" with a literal backslash and n, so one
// message stays one line.
std::string StderrLogSink::FormatLine(LogLevel level, std::string_view message) {
  std::string line = LogLevelName(level);
  line += ": ";
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  return line;
}

void StderrLogSink::write(LogLevel level, std::string_view message) {
  // The newline joins the string before the lock, so line and ending go out together.
  std::string line = FormatLine(level, message) + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  // A log line that cannot be written is lost: there is nowhere left to say so.
  (void)WriteAll(STDERR_FILENO, line);
}

bool MemoryLogSink::isEnabled(LogLevel level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The level's value is the index: Default 0, Info 1, Error 2. A new level needs a larger
  // enabled_.
  return enabled_[static_cast<int>(level)];
}

// Doesn't check the level itself; LogV does that beforehand.
void MemoryLogSink::write(LogLevel level, std::string_view message) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(Line{level, std::string(message)});
}

void MemoryLogSink::setEnabled(LogLevel level, bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_[static_cast<int>(level)] = enabled;
}

// Returns a copy, which later writes don't change.
std::vector<MemoryLogSink::Line> MemoryLogSink::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void MemoryLogSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void LogSetSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  CurrentSink() = std::move(sink);
}

std::shared_ptr<LogSink> LogGetSink() {
  std::lock_guard<std::mutex> lock(SinkMutex());
  return CurrentSink();
}

void os_log(os_log_t, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogV(LogLevel::Default, format, arguments);
  va_end(arguments);
}

void os_log_info(os_log_t, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogV(LogLevel::Info, format, arguments);
  va_end(arguments);
}

void os_log_error(os_log_t, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogV(LogLevel::Error, format, arguments);
  va_end(arguments);
}
