// A host that does no work: every line it reads goes straight back, so that the benchmark can
// tell the pipes' own round trip from the extension's work.
#include <unistd.h>

#include <cerrno>

#include "lib/file_descriptors.h"

int main() {
  OpenNullOnClosedStandardDescriptors();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? 0 : 1;
    if (!WriteAll(STDOUT_FILENO, std::string_view(buffer, static_cast<std::size_t>(n)))) return 1;
  }
}
