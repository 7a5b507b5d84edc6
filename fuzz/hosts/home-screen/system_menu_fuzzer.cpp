// Any bytes as the home screen's modules file, and as the bodies of its menu requests with the
// content answer a play is looked up in: an answer or a one-line reason, never a crash. The
// bodies go to a menu without modules, so that no menu-service is started.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hosts/home-screen/system_menu.h"
#include "lib/json_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  int fd = memfd_create("modules", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return 0;
  }
  SystemMenuOptions options;
  options.servicePath = "/nonexistent/menu-service";
  {
    SystemMenu menu(options);
    std::string error;
    if (!menu.load("/proc/self/fd/" + std::to_string(fd), &error) &&
        (error.empty() || error.find('\n') != std::string::npos)) {
      std::abort();
    }
  }
  close(fd);

  // The first line is the body, the rest the last content answer.
  std::size_t newline = bytes.find('\n');
  std::string body = bytes.substr(0, newline);
  std::string content = newline == std::string::npos ? std::string() : bytes.substr(newline + 1);
  SystemMenu empty(options);
  for (const MenuAnswer& answer :
       {empty.select("en", body), empty.play("en", body, content), empty.speech("en", body)}) {
    nlohmann::json parsed;
    std::string error;
    if (answer.status < 200 || answer.status > 599 || !ParseJson(answer.body, &parsed, &error))
      std::abort();
  }
  return 0;
}
