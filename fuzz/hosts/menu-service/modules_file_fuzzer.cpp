// The modules file, any bytes, read from a file as the service reads it: modules or one error,
// never an exception or a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hosts/menu-service/modules_file.h"
#include "hosts/menu-service/service_classes.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterServiceClasses();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("modules", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string error;
  std::vector<Ref<RTObject>> modules =
      ReadModulesFile("/proc/self/fd/" + std::to_string(fd), &error);
  close(fd);
  // Modules, or nothing and a reason.
  if (!error.empty() && !modules.empty()) std::abort();
  for (const Ref<RTObject>& module : modules) {
    if (!module) std::abort();
  }
  return 0;
}
