// spawn_probe REPORT [exit N | sleep]: writes to REPORT what it was started with (its
// arguments, environment, open descriptors, blocked and ignored signals, standard input), then
// exits with N or sleeps.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

std::string Descriptors() {
  std::string lines;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return "no /proc/self/fd\n";
  int own = dirfd(folder);
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[4096] = {};
    ssize_t n = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target,
                         sizeof target - 1);
    int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
    const char* access = mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw";
    lines +=
        "fd " + std::to_string(fd) + " " + std::string(target, n > 0 ? n : 0) + " " + access + "\n";
  }
  closedir(folder);
  return lines;
}

std::string Signals() {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string lines;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) lines += line + "\n";
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::ostringstream report;
  for (int i = 0; i < argc; ++i) report << "arg " << argv[i] << "\n";
  for (char** entry = environ; *entry != nullptr; ++entry) report << "env " << *entry << "\n";
  // Gathered before the report is opened, which would be one more.
  report << Descriptors() << Signals();
  char input[256];
  ssize_t n = read(0, input, sizeof input);
  report << "stdin " << (n < 0 ? "error" : std::string(input, static_cast<std::size_t>(n))) << "\n";
  std::ofstream(argv[1]) << report.str();
  if (argc >= 4 && std::string(argv[2]) == "exit") return std::atoi(argv[3]);
  if (argc >= 3 && std::string(argv[2]) == "sleep") sleep(60);
  return 0;
}
