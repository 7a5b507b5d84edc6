/*
 * Checks that the log macros hand formatted text and a level to the current sink, and how the
 * stderr sink words its lines. The sink is one process-wide setting, so the fixture puts a memory
 * sink in its place before a test and the former one back after it. The tests then log through the
 * macros and read the lines the memory sink kept.
 */
#include <gtest/gtest.h>

#include "platform/foundation.h"
#include "platform/log.h"

namespace {

// An object that counts how often its text is asked for.
class CountingObject : public NSObject {
 public:
  std::string description() const override {
    ++calls;
    return "A2";
  }
  // Mutable because description() is const and still has to count.
  mutable int calls = 0;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = LogGetSink();
    LogSetSink(sink_);
  }
  void TearDown() override { LogSetSink(previous_); }

  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  std::shared_ptr<LogSink> previous_;
};

TEST_F(LogTest, WritesEachLevelWithItsFormattedMessage) {
  auto error = NSError::errorWithDomain("test", 1, "no network");
  os_log(OS_LOG_DEFAULT, "Custom action selected, waiting for response...");
  os_log_info(OS_LOG_DEFAULT, "[VantrellTopShelfExtension] id: %@", NSString::string("A2").get());
  // The cast gives %@ a null object pointer, which has to print as (null).
  os_log_error(OS_LOG_DEFAULT, "id: %@ success: %d error: %@", static_cast<NSObject*>(nullptr), 0,
               error.get());
  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, LogLevel::Default);
  EXPECT_EQ(lines[1].level, LogLevel::Info);
  EXPECT_EQ(lines[1].message, "[VantrellTopShelfExtension] id: A2");
  EXPECT_EQ(lines[2].level, LogLevel::Error);
  EXPECT_EQ(lines[2].message, "id: (null) success: 0 error: no network");
}

TEST_F(LogTest, NothingIsFormattedForALevelThatIsOff) {
  sink_->setEnabled(LogLevel::Info, false);
  CountingObject object;
  os_log_info(OS_LOG_DEFAULT, "%@", &object);
  // Zero calls show that the level is checked before any argument is turned into text.
  EXPECT_EQ(object.calls, 0);
  EXPECT_TRUE(sink_->lines().empty());
  os_log_error(OS_LOG_DEFAULT, "%@", &object);
  EXPECT_EQ(object.calls, 1);
}

TEST(StderrLogSinkTest, LineFormAndLevels) {
  // Line breaks come out as a backslash and a letter, so one message stays on one line.
  EXPECT_EQ(StderrLogSink::FormatLine(LogLevel::Info, "a\nb\rc"), "info: a\\nb\\rc");
  EXPECT_EQ(StderrLogSink::FormatLine(LogLevel::Default, "x"), "default: x");
  EXPECT_EQ(StderrLogSink::FormatLine(LogLevel::Error, "x"), "error: x");
  EXPECT_FALSE(StderrLogSink(false).isEnabled(LogLevel::Info));
  EXPECT_TRUE(StderrLogSink(false).isEnabled(LogLevel::Default));
  EXPECT_TRUE(StderrLogSink(false).isEnabled(LogLevel::Error));
  EXPECT_TRUE(StderrLogSink(true).isEnabled(LogLevel::Info));
}

}  // namespace
