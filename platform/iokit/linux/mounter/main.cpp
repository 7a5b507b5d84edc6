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

#include "platform/automount.h"
#include "platform/iokit/linux/host_path.h"
#include "platform/iokit/linux/mounter/automount.h"
#include "platform/iokit/linux/mounter_protocol.h"

namespace {

constexpr int kUsage = 64;
constexpr unsigned kNumberMax = 1u << 20;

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
  if (argc < 2) return kUsage;
  std::string_view mode = argv[1];
  AutomountPlan plan;
  plan.wanted = true;
  int i = 2;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string_view option = argv[i];
    if (option == "--read-only") {
      plan.readOnly = true;
    } else if (option == "--root" && i + 1 < argc && argv[i + 1][0] == '/') {
      hostpath_set_prefix(argv[++i]);
    } else if (option == "--untrusted" && i + 1 < argc && argv[i + 1][0] != '\0') {
      // The image as the request named it: it is only said, never opened.
      plan.untrusted = argv[++i];
    } else {
      return kUsage;
    }
  }
  unsigned number = 0;
  if (mode == "mount" && argc - i == 1 && ParseNumber(argv[i], &number)) {
    AutomountSetCallback(WriteNotice);
    automount_mount_disk(static_cast<int>(number), plan);
    return 0;
  }
  std::string_view disk = argc - i == 2 ? argv[i] : "";
  dev_t devno = 0;
  if (mode == "unmount" && disk.substr(0, 4) == "loop" && ParseNumber(disk.substr(4), &number) &&
      ParseDevno(argv[i + 1], &devno)) {
    int rc = automount_unmount_disk(std::string(disk), devno);
    return rc < 0 ? -rc : 0;
  }
  return kUsage;
}
