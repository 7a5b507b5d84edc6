// The unified log: default, info and error levels. A line is formatted only when its level is
// written; the host chooses where lines go.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

enum class LogLevel { Default, Info, Error };

const char* LogLevelName(LogLevel level);  // "default", "info", "error"

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool isEnabled(LogLevel level) const = 0;
  // Called only for enabled levels, with the formatted message.
  virtual void write(LogLevel level, std::string_view message) = 0;
};

// stderr as "LEVEL: MESSAGE", CR and LF inside a message written as \r and \n, one write per
// line so that threads never interleave. Writes default and error lines, info lines too when
// asked.
class StderrLogSink : public LogSink {
 public:
  explicit StderrLogSink(bool includeInfo) : includeInfo_(includeInfo) {}
  bool isEnabled(LogLevel level) const override;
  void write(LogLevel level, std::string_view message) override;
  // The line as written, without its newline; for tests.
  static std::string FormatLine(LogLevel level, std::string_view message);

 private:
  bool includeInfo_;
  std::mutex mutex_;
};

// Keeps lines in memory for tests; every level is on unless switched off.
class MemoryLogSink : public LogSink {
 public:
  struct Line {
    LogLevel level;
    std::string message;
  };
  bool isEnabled(LogLevel level) const override;
  void write(LogLevel level, std::string_view message) override;
  void setEnabled(LogLevel level, bool enabled);
  std::vector<Line> lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  bool enabled_[3] = {true, true, true};
};

// The default log object. Until a host sets a sink, lines go to stderr without info lines.
struct os_log_s;
using os_log_t = os_log_s*;
extern os_log_t const OS_LOG_DEFAULT;

void LogSetSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> LogGetSink();

// printf-style with %@ for objects (an NSObject*). Nothing is formatted when the level is off.
void os_log(os_log_t log, const char* format, ...);
void os_log_info(os_log_t log, const char* format, ...);
void os_log_error(os_log_t log, const char* format, ...);
