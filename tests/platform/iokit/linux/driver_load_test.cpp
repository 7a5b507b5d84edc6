// Driver presence, the trigger and the wait, on a fake tree whose /sbin/modprobe is a script
// that says how it was run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/iokit/linux/loop_device.h"
#include "tests/platform/iokit/linux/fake_tree.h"

namespace {

class DriverLoad : public ::testing::Test {
 protected:
  // A modprobe that writes its arguments and its whole environment, runs `then` and exits
  // with `status`.
  void InstallModprobe(int status, const std::string& then = "") {
    MakeDirs(tree_ / "sbin");
    std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > '" +
        (tree_ / "args") +
        "'\n"
        "cat /proc/$$/environ > '" +
        (tree_ / "environ") +
        "'\n"
        "echo chatter\n"
        "echo more chatter >&2\n" +
        then + "\nexit " + std::to_string(status) + "\n";
    WriteFile(tree_ / "sbin/modprobe", script);
    chmod((tree_ / "sbin/modprobe").c_str(), 0755);
  }

  FakeTree tree_;
};

TEST_F(DriverLoad, PresentWhileTheControlNodeExists) {
  EXPECT_FALSE(loopdev_driver_present());
  WriteFile(tree_ / "dev/loop-control", "");
  EXPECT_TRUE(loopdev_driver_present());
}

TEST_F(DriverLoad, TriggerRunsModprobeLoopWithAnEmptyEnvironment) {
  InstallModprobe(0);
  setenv("VORN_TEST_SECRET", "must not reach the child", 1);
  EXPECT_EQ(loopdev_load_driver(), 0);
  unsetenv("VORN_TEST_SECRET");
  EXPECT_EQ(ReadFile(tree_ / "args"), "loop\n");
  EXPECT_EQ(ReadFile(tree_ / "environ"), "");
  // Its output went to /dev/null, not to the tool's streams.
  EXPECT_EQ(ReadFile(tree_ / "dev/null"), "chatter\nmore chatter\n");
}

TEST_F(DriverLoad, TriggerFailsWhenModprobeFailsOrIsMissing) {
  EXPECT_EQ(loopdev_load_driver(), -ENOENT);
  InstallModprobe(1);
  EXPECT_EQ(loopdev_load_driver(), -EIO);
  InstallModprobe(0, "kill -9 $$");
  EXPECT_EQ(loopdev_load_driver(), -EIO);
}

TEST_F(DriverLoad, WaitEndsWhenTheControlNodeAppears) {
  // The node appears a little after modprobe returned, the way a device manager makes it.
  InstallModprobe(0, "(sleep 0.3; : > '" + (tree_ / "dev/loop-control") + "') &");
  ASSERT_EQ(loopdev_load_driver(), 0);
  EXPECT_EQ(loopdev_wait_for_driver(20000), 0);
  EXPECT_TRUE(loopdev_driver_present());
}

TEST_F(DriverLoad, WaitTimesOutWhenNoDriverComes) {
  InstallModprobe(0);
  ASSERT_EQ(loopdev_load_driver(), 0);
  EXPECT_EQ(loopdev_wait_for_driver(200), -ETIMEDOUT);
  EXPECT_EQ(loopdev_wait_for_driver(0), -ETIMEDOUT);
}

TEST_F(DriverLoad, WaitAnswersAtOnceForAPresentDriver) {
  WriteFile(tree_ / "dev/loop-control", "");
  EXPECT_EQ(loopdev_wait_for_driver(0), 0);
}

TEST_F(DriverLoad, OpenControlAnswersTheErrno) {
  LoopContext cxt;
  loopdev_init(&cxt);
  EXPECT_EQ(loopdev_open_control(&cxt), -ENOENT);
  EXPECT_EQ(cxt.controlFd, -1);
  WriteFile(tree_ / "dev/loop-control", "");
  EXPECT_EQ(loopdev_open_control(&cxt), 0);
  EXPECT_GE(cxt.controlFd, 0);
  loopdev_deinit(&cxt);
  EXPECT_EQ(cxt.controlFd, -1);
}

}  // namespace
