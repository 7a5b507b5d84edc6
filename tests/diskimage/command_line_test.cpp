// What the command line alone decides, on the real executable: usage text, usage errors, the
// root check and the eject path's messages and statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/diskimage/run_in_process.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

// Runs the vorn executable as a child process and compares stdout, stderr and exit status with
// exact expected values. A table of command lines drives the argument loop tests. Two helpers
// start vorn against a full stderr pipe and later drain it, which lets a test look at the process
// while it is still alive. The remaining tests depend on the effective user: as root, one fixture
// drops privileges to see the refusal and another goes on to eject and attach. Attach runs use a
// second executable, whose path is VORN_WITHOUT_DRIVER_PATH.
ProcessResult Vorn(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VORN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // The messages begin with the name from argv[0], so it is fixed here to keep the expected texts
  // independent of where VORN_PATH points.
  return RunProcess(argv, {.argv0 = "vorn"});
}

bool IsRoot() {
  return geteuid() == 0;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string err;  // the message lines; the usage text follows when status is 1
  int exitStatus;
  // Decides in Expected whether kUsage is appended. The help rows need it as well: they have
  // status 0 and an empty err, yet the usage text is still expected on stderr.
  bool usageFollows;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in reports; without
// it the parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::string Expected(const Case& c) {
  return c.err + (c.usageFollows ? kUsage : "");
}

// Decided by the argument loop, which runs before the root check: the same for every user.
class ArgumentLoop : public ::testing::TestWithParam<Case> {};

TEST_P(ArgumentLoop, WritesItsMessageAndEndsWithItsStatus) {
  const Case& c = GetParam();
  ProcessResult result = Vorn(c.args);
  // Usage text goes to stderr even when help was asked for, so stdout stays empty in each case.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, Expected(c));
  EXPECT_EQ(result.status, c.exitStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Vorn, ArgumentLoop,
    ::testing::Values(
        Case{"NoArguments", {}, "vorn: no image specified\n", 1, true},
        Case{"HelpLower", {"-help"}, "", 0, true}, Case{"HelpUpper", {"-HELP"}, "", 0, true},
        Case{"HelpMixed", {"-Help"}, "", 0, true}, Case{"HShort", {"-h"}, "", 0, true},
        Case{"HShortUpper", {"-H"}, "", 0, true},
        Case{"ImageThenHelp", {"disk.img", "-h"}, "", 0, true},
        Case{"HelpStopsTheLoop", {"-h", "-bogus", "a", "b"}, "", 0, true},
        Case{"BadOptionBeforeHelp", {"-bogus", "-h"}, "vorn: unknown option \"-bogus\"\n", 1, true},
        Case{"EjectLast", {"-e"}, "vorn: you must specify a device to eject\n", 1, true},
        Case{"EjectBeforeOption",
             {"-e", "-nomount"},
             "vorn: you must specify a device to eject\n",
             1,
             true},
        Case{"EjectUpperCase", {"-E"}, "vorn: you must specify a device to eject\n", 1, true},
        Case{"Shadow", {"-shadow"}, "vorn: -shadow option not supported\n", 1, true},
        Case{"ShadowUpper",
             {"disk.img", "-SHADOW"},
             "vorn: -shadow option not supported\n",
             1,
             true},
        Case{"DrivekeyLast",
             {"disk.img", "-drivekey"},
             "vorn: missing -drivekey parameter\n",
             1,
             true},
        Case{"EncryptionLast",
             {"-encryption"},
             "vorn: missing <encryption-key+hmacsha1-key> parameter\n",
             1,
             true},
        Case{"LoneDash", {"-"}, "vorn: unknown option \"-\"\n", 1, true},
        Case{"UnknownOption",
             {"disk.img", "--nomount"},
             "vorn: unknown option \"--nomount\"\n",
             1,
             true},
        Case{"TwoImages", {"a.img", "b.img"}, "vorn: only one image may be specified\n", 1, true},
        Case{"TwoImagesAroundOptions",
             {"a.img", "-nomount", "b.img"},
             "vorn: only one image may be specified\n",
             1,
             true},
        Case{"TwoImagesAfterOptions",
             {"-nomount", "a.img", "b.img"},
             "vorn: only one image may be specified\n",
             1,
             true},
        // The parameter is taken whatever it begins with, so the second image is what fails.
        Case{"DrivekeyParameterWithDash",
             {"-drivekey", "-x=1", "a.img", "b.img"},
             "vorn: only one image may be specified\n",
             1,
             true},
        Case{"DrivekeyNoValue",
             {"-drivekey", "a=", "disk.img"},
             "vorn: unable to process -drivekey parameter \"a=\"\n",
             1,
             true},
        Case{"DrivekeyNoKey",
             {"-drivekey", "=b", "disk.img"},
             "vorn: unable to process -drivekey parameter \"=b\"\n",
             1,
             true},
        Case{"DrivekeyNoEquals",
             {"-drivekey", "ab", "disk.img"},
             "vorn: unable to process -drivekey parameter \"ab\"\n",
             1,
             true},
        Case{"DrivekeyNotUTF8",
             {"-drivekey", "k=\xff", "disk.img"},
             "vorn: unable to process -drivekey parameter \"k=\xff\"\n",
             1,
             true},
        Case{"EncryptionShort",
             {"-encryption", kKeys.substr(0, 71)},
             "vorn: <encryption-key+hmacsha1-key> must be 72 ASCII chars\n",
             1,
             true},
        Case{"EncryptionLong",
             {"-encryption", kKeys + "0"},
             "vorn: <encryption-key+hmacsha1-key> must be 72 ASCII chars\n",
             1,
             true},
        Case{"EncryptionKeyNotHex",
             {"-encryption", "zz" + kKeys.substr(2)},
             "vorn: improper encryption-key portion of string\n",
             1,
             true},
        Case{"HmacKeyNotHex",
             {"-encryption", kKeys.substr(0, 40) + "zz" + kKeys.substr(42)},
             "vorn: improper hmacsha1-key portion of string\n",
             1,
             true}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(ProgramName, IsTheLastComponentOfArgv0) {
  ProcessResult result = RunProcess({VORN_PATH, "-shadow"}, {.argv0 = "/some/where/else/mytool"});
  EXPECT_EQ(result.err,
            "mytool: -shadow option not supported\n"
            "Usage:\tmytool [options] <image>\n"
            "\tmytool -e <device>\n"
            "\tmytool -help\n"
            "\toptions:\n"
            "\t    -nomount\n"
            "\t    -drivekey <key>=<value>\n"
            "\t    -encryption <encryption-key+hmacsha1-key>\n");
  EXPECT_EQ(result.status, 1);
}

// Runs vorn through execve with exactly this argument vector, its stderr a pipe that is full
// before it starts, so that vorn stops at its first message. Answers the pid and the pipe's
// reading end.
pid_t StartBlockedOnStderr(std::vector<std::string> argv, int* errRead) {
  int err[2];
  // Close-on-exec keeps the original descriptors out of vorn; the copy that dup2 puts on
  // descriptor 2 does not inherit the flag and survives the exec.
  if (pipe2(err, O_CLOEXEC) != 0) return -1;
  // Non-blocking only while filling: the loop below then ends with a failed write once the pipe is
  // full, instead of hanging the test.
  fcntl(err[1], F_SETFL, O_NONBLOCK);
  std::string filler(4096, 'f');
  while (write(err[1], filler.data(), filler.size()) > 0) {
  }
  // The flag belongs to the open file description, which the child shares after fork and dup2.
  // Left on, vorn's write would fail at once rather than block.
  fcntl(err[1], F_SETFL, 0);
  // The pointers refer to the strings of the by-value argv, so that vector must stay unchanged
  // until execve has copied them. The null pointer ends the list.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    char* noEnvironment[] = {nullptr};
    execve(VORN_PATH, args.data(), noEnvironment);
    // Reached only if execve fails. _exit skips the exit handlers and stdio buffers that the child
    // inherited from the test process.
    _exit(127);
  }
  // The parent must give up its writing end, or the read loop in Finish would never see end of
  // file.
  close(err[1]);
  *errRead = err[0];
  // A failed fork is passed on as -1, which is why callers assert that the pid is positive.
  return pid;
}

// What the pipe holds after the filler, and the exit status.
std::pair<std::string, int> Finish(pid_t pid, int errRead) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(errRead, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(errRead);
  int raw = 0;
  waitpid(pid, &raw, 0);
  std::size_t start = text.find_first_not_of('f');
  return {start == std::string::npos ? "" : text.substr(start),
          WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
}

// Linux gives a program started with an empty vector argv[0] = "": the name is then "vorn".
TEST(ProgramName, EmptyArgv0IsVorn) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{""}, std::vector<std::string>{"", "-bogus"}}) {
    SCOPED_TRACE(argv.size());
    int errRead = -1;
    pid_t pid = StartBlockedOnStderr(argv, &errRead);
    ASSERT_GT(pid, 0);
    auto [err, status] = Finish(pid, errRead);
    EXPECT_EQ(err, std::string(argv.size() == 1 ? "vorn: no image specified\n"
                                                : "vorn: unknown option \"-bogus\"\n") +
                       kUsage);
    EXPECT_EQ(status, 1);
  }
}

// A key one character short or long is refused by its length, but it is nearly the key: it is
// gone from the command line before vorn says anything.
TEST(EncryptionKey, OfTheWrongLengthIsNotLeftOnTheCommandLine) {
  for (std::size_t length : {71u, 73u}) {
    SCOPED_TRACE(length);
    std::string key = (kKeys + kKeys).substr(0, length);
    int errRead = -1;
    pid_t pid = StartBlockedOnStderr({"vorn", "-encryption", key, "image"}, &errRead);
    ASSERT_GT(pid, 0);
    // vorn stops when it writes its message to the full pipe; wait until it is there.
    for (int wait = 0; wait < 1000; ++wait) {
      if (ReadFile("/proc/" + std::to_string(pid) + "/wchan").find("pipe") != std::string::npos)
        break;
      usleep(5000);
    }
    std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(cmdline.find(key.substr(0, 16)), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("-encryption"), std::string::npos) << cmdline;
    auto [err, status] = Finish(pid, errRead);
    EXPECT_EQ(err, "vorn: <encryption-key+hmacsha1-key> must be 72 ASCII chars\n" + kUsage);
    EXPECT_EQ(status, 1);
  }
}

// ---------------------------------------------------------------------------------------------
// The root check

// A copy of the executable in a folder that the unprivileged user can reach.
class AsAnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing the user id needs root. A skip in SetUp also keeps the test body from running.
    if (!IsRoot()) GTEST_SKIP() << "needs root to run the tool as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    chmod(folder_.path().c_str(), 0755);
    // Run sets no argv0, so the file name itself must be vorn for the messages to start with
    // "vorn:".
    copy_ = folder_.path() + "/vorn";
    std::filesystem::copy_file(VORN_PATH, copy_);
    chmod(copy_.c_str(), 0755);
  }

  ProcessResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {copy_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv,
                      {.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}});
  }

  TemporaryFolder folder_;
  std::string copy_;
};

TEST_F(AsAnotherUser, ValidArgumentsAreRefusedWithoutUsage) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"disk.img"},
                                             {"-nomount", "-drivekey", "a=1", "disk.img"},
                                             {"-e", "/dev/null"},
                                             {"-nomount"}}) {
    ProcessResult result = Run(args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vorn: must be run by root\n");
    EXPECT_EQ(result.status, 1);
  }
}

TEST_F(AsAnotherUser, ArgumentErrorsWinOverTheRootCheck) {
  ProcessResult result = Run({"-bogus"});
  EXPECT_EQ(result.err, "vorn: unknown option \"-bogus\"\n" + kUsage);
  EXPECT_EQ(result.status, 1);
}

TEST(RootCheck, RefusesAnyoneButRoot) {
  if (IsRoot()) GTEST_SKIP() << "runs as root; AsAnotherUser covers the check";
  ProcessResult result = Vorn({"disk.img"});
  EXPECT_EQ(result.err, "vorn: must be run by root\n");
  EXPECT_EQ(result.status, 1);
}

// ---------------------------------------------------------------------------------------------
// As root: what follows the root check without touching the registry.

class AsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root: the root check comes first";
  }
};

TEST_F(AsRoot, OptionsWithoutAnImageAreAUsageError) {
  ProcessResult result = Vorn({"-nomount"});
  EXPECT_EQ(result.err, "vorn: no image specified\n" + kUsage);
  EXPECT_EQ(result.status, 1);
}

TEST_F(AsRoot, EjectNeedsAPathUnderDev) {
  // Each misses the prefix differently: no folder, wrong case, no slash after dev, no leading
  // slash.
  for (const char* device : {"disk3", "/DEV/disk3", "/dev", "dev/disk3"}) {
    ProcessResult result = Vorn({"-e", device});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "vorn: eject requires input of the form /dev/diskX\n"
              "vorn: eject failed: error 0xe00002c2 = -536870206\n")
        << device;
    // An exit status keeps only the low 8 bits of the error: 0xe00002c2 ends in 0xc2, which is
    // 194. The negative number in the message is the same 32 bits read as signed.
    EXPECT_EQ(result.status, 194) << device;
  }
}

TEST_F(AsRoot, EjectOfAMissingNode) {
  ProcessResult result = Vorn({"-e", "/dev/vorn-no-such-disk"});
  EXPECT_EQ(result.err, "vorn: /dev/vorn-no-such-disk: " + std::string(std::strerror(ENOENT)) +
                            "\n" + "vorn: eject failed: error 0xe00002f0 = -536870160\n");
  EXPECT_EQ(result.status, 240);
}

TEST_F(AsRoot, EjectOfSomethingThatIsNoDeviceNode) {
  TemporaryFolder folder;
  // The paths below climb out of /dev again: a folder /tmp/x becomes /dev/../tmp/x, and its file
  // becomes /dev/../tmp/x/plain.
  std::string file = folder.write("plain", "not a disk");
  // Both pass the prefix test and name a folder and a regular file.
  for (const std::string& path : {"/dev/../" + folder.path().substr(1), "/dev/.." + file}) {
    ProcessResult result = Vorn({"-e", path});
    EXPECT_EQ(result.err, "vorn: " + path + " doesn't appear to be a device node\n" +
                              "vorn: eject failed: error 0xe00002c2 = -536870206\n");
    EXPECT_EQ(result.status, 194);
  }
}

TEST_F(AsRoot, EjectOfADeviceThatHasNoEject) {
  ProcessResult result = Vorn({"-e", "/dev/null"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "vorn: could not eject /dev/null: " + std::string(std::strerror(ENOTTY)) +
                            "\n" + "vorn: eject failed: error 0x5 = 5\n");
  EXPECT_EQ(result.status, 5);
}

TEST_F(AsRoot, EjectOfADeviceThatCannotBeOpened) {
  TemporaryFolder folder;
  std::string node = folder.path() + "/nodriver";
  // A character device whose major number no driver serves.
  if (mknod(node.c_str(), S_IFCHR | 0600, makedev(231, 77)) != 0)
    GTEST_SKIP() << "cannot make a device node here";
  // What the open fails with (ENXIO, or EACCES where the folder's file system allows no device
  // nodes) is the system's text the report must carry.
  int descriptor = open(node.c_str(), O_RDONLY);
  int openError = errno;
  if (descriptor >= 0) {
    close(descriptor);
    GTEST_SKIP() << "the node opened after all";
  }
  std::string path = "/dev/.." + node;
  ProcessResult result = Vorn({"-e", path});
  EXPECT_EQ(result.err, "vorn: could not open " + path + ": " +
                            std::string(std::strerror(openError)) + "\n" +
                            "vorn: eject failed: error 0x5 = 5\n");
  EXPECT_EQ(result.status, 5);
}

TEST_F(AsRoot, EjectIgnoresWhatFollowsTheDeviceAndWhatCameBefore) {
  ProcessResult result =
      Vorn({"disk.img", "-nomount", "-e", "/dev/vorn-no-such-disk", "-bogus", "extra"});
  EXPECT_EQ(result.err, "vorn: /dev/vorn-no-such-disk: " + std::string(std::strerror(ENOENT)) +
                            "\n" + "vorn: eject failed: error 0xe00002f0 = -536870160\n");
  EXPECT_EQ(result.status, 240);
}

// The executable built with the registry in which no driver ever appears.
TEST_F(AsRoot, AttachWithoutADriverEndsWith192) {
  TemporaryFolder folder;
  std::string image = folder.write("disk.img", std::string(4096, '\0'));
  ProcessResult result =
      RunProcess({VORN_WITHOUT_DRIVER_PATH, "-nomount", image}, {.argv0 = "vorn"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "vorn: attach failed: error 0xe00002c0 = -536870208\n");
  EXPECT_EQ(result.status, 192);
}

TEST_F(AsRoot, KeysAppearOnNoStream) {
  TemporaryFolder folder;
  std::string image = folder.write("disk.img", std::string(4096, '\0'));
  ProcessResult result =
      RunProcess({VORN_WITHOUT_DRIVER_PATH, "-encryption", kKeys, image}, {.argv0 = "vorn"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "vorn: attach failed: error 0xe00002c0 = -536870208\n");
  EXPECT_EQ(result.status, 192);
}

TEST_F(AsRoot, AMissingImageEndsWithStatus2) {
  ProcessResult result =
      RunProcess({VORN_WITHOUT_DRIVER_PATH, "/nonexistent/vorn/disk.img"}, {.argv0 = "vorn"});
  EXPECT_EQ(result.err, "vorn: couldn't construct backing store identifier\n");
  EXPECT_EQ(result.status, 2);
}

}  // namespace
