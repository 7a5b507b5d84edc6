// vorn-mount: vorn's Linux backend mounts the file systems of a kept attach, and unmounts them
// before an eject, through this program, which links the mount library. It takes everything
// from its arguments, which the backend makes, and reads nothing from its environment:
//   vorn-mount mount [--root DIR] [--read-only] [--untrusted PATH] NUMBER
//   vorn-mount unmount [--root DIR] loopN MAJOR:MINOR
// "mount" writes one line a notice on stdout (platform/iokit/linux/mounter_protocol.h) and
// exits 0; "unmount" exits 0, or with the errno that refuses the eject. 64: a usage error.
#include <signal.h>
#include <stdlib.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "lib/options.h"
#include "platform/automount.h"
#include "platform/iokit/linux/host_path.h"
#include "platform/iokit/linux/mounter/automount.h"
#include "platform/iokit/linux/mounter_protocol.h"

namespace {

constexpr unsigned kNumberMax = 1u << 20;
constexpr const char* kUsage =
    "usage: vorn-mount mount [--root DIR] [--read-only] [--untrusted PATH] NUMBER\n"
    "       vorn-mount unmount [--root DIR] loopN MAJOR:MINOR\n"
    "A helper of vorn, run by it alone.\n";
const std::vector<OptionRow> kOptions = {
    {"root", 0, "DIR", "the folder that stands for / (tests only)"},
    {"read-only", 0, nullptr, "mount: every file system read-only"},
    {"untrusted", 0, "PATH", "mount: mount nothing, and say that the image PATH is not trusted"},
    {"help", 0, nullptr, "show this and exit"},
};

int UsageError(const std::string& message) {
  std::string text = "vorn-mount: " + message + "\n" + kUsage;
  (void)!write(STDERR_FILENO, text.data(), text.size());
  return kUsageStatus;
}

// Written at once, so that what was said before the helper is stopped still arrives.
void WriteNotice(const AutomountNotice& notice) {
  std::string line = mounter_line(notice);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool ParseNumber(std::string_view text, unsigned* value) {
  if (text.empty() || text.size() > 7) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && *value < kNumberMax;
}

// MAJOR:MINOR
bool ParseDevno(std::string_view text, dev_t* devno) {
  std::size_t colon = text.find(':');
  unsigned major = 0;
  unsigned minor = 0;
  if (colon == std::string_view::npos || !ParseNumber(text.substr(0, colon), &major) ||
      !ParseNumber(text.substr(colon + 1), &minor)) {
    return false;
  }
  *devno = makedev(major, minor);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The mount library reads variables of its own (debugging, other tables): none apply here.
  clearenv();
  // The backend may be gone; what is mounted stays mounted, and the rest is still mounted.
  signal(SIGPIPE, SIG_IGN);
  CommandLine line;
  std::string error;
  if (!ParseCommandLine(kOptions, CommandArguments(argc, argv), &line, &error)) {
    return UsageError(error);
  }
  if (line.has("help")) {
    std::string help = std::string(kUsage) + OptionsHelp(kOptions);
    ssize_t written = write(STDOUT_FILENO, help.data(), help.size());
    return written == static_cast<ssize_t>(help.size()) ? 0 : 1;
  }
  const std::vector<std::string>& words = line.operands;
  std::string_view mode = words.empty() ? std::string_view() : std::string_view(words[0]);
  if (line.has("root")) {
    std::string root = line.value("root");
    if (root.empty() || root[0] != '/') return UsageError("--root needs an absolute path");
    hostpath_set_prefix(root);
  }
  AutomountPlan plan;
  plan.wanted = true;
  plan.readOnly = line.has("read-only");
  // The image as the request named it: it is only said, never opened.
  plan.untrusted = line.value("untrusted");
  if (line.has("untrusted") && plan.untrusted.empty()) {
    return UsageError("--untrusted needs a path");
  }
  unsigned number = 0;
  if (mode == "mount" && words.size() == 2 && ParseNumber(words[1], &number)) {
    AutomountSetCallback(WriteNotice);
    automount_mount_disk(static_cast<int>(number), plan);
    return 0;
  }
  std::string_view disk = words.size() == 3 ? std::string_view(words[1]) : "";
  dev_t devno = 0;
  if (mode == "unmount" && disk.substr(0, 4) == "loop" && ParseNumber(disk.substr(4), &number) &&
      ParseDevno(words[2], &devno)) {
    int rc = automount_unmount_disk(std::string(disk), devno);
    return rc < 0 ? -rc : 0;
  }
  return UsageError("a mode and its operands are needed");
}
