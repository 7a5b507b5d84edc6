// photo-cloud FOLDER [--port N]
// Serves a folder read-only on 127.0.0.1, as the cloud photo library's stand-in, until SIGINT or
// SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "hosts/photo-cloud/cloud_files.h"
#include "lib/file_descriptors.h"
#include "lib/options.h"
#include "lib/stop_signals.h"

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr const char* kUsage = "usage: photo-cloud FOLDER [--port N]";
const std::vector<OptionRow> kOptions = {
    {"port", 0, "N", "the port to listen on; a free one when it is taken or not given"},
    {"help", 0, nullptr, "show this and exit"},
};

int Complain(const std::string& message, int status) {
  WriteAll(STDERR_FILENO, "photo-cloud: " + message + "\n");
  return status;
}

bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  *port = value;
  return true;
}

void Answer(int root, const httplib::Request& request, httplib::Response& response) {
  CloudAnswer answer =
      AnswerCloudRequest(root, request.method, request.path, request.get_header_value("Range"));
  response.status = answer.status;
  for (const auto& [name, value] : answer.fields) response.set_header(name, value);
  if (!answer.file) {
    response.set_content(answer.body, answer.contentType);
    return;
  }
  std::shared_ptr<CloudFile> file = answer.file;
  long long start = answer.offset;
  response.set_content_provider(
      static_cast<std::size_t>(answer.length), answer.contentType,
      [file, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::string buffer(std::min(length, kChunk), '\0');
        ssize_t got =
            pread(file->fd, buffer.data(), buffer.size(), start + static_cast<long long>(offset));
        if (got <= 0) return false;  // the file shrank: the connection is cut rather than padded
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

// cpp-httplib shares a port it binds with whoever else holds it (SO_REUSEPORT); a socket of our
// own, bound without that, finds out whether the port is taken.
bool PortIsFree(int port) {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  int one = 1;
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool free = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(probe, 1) == 0;
  close(probe);
  return free;
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenNullOnClosedStandardDescriptors()) return 1;
  signal(SIGPIPE, SIG_IGN);
  CommandLine line;
  std::string error;
  if (!ParseCommandLine(kOptions, CommandArguments(argc, argv), &line, &error)) {
    return Complain(error + "\n" + kUsage, kUsageStatus);
  }
  if (line.has("help")) {
    return WriteAll(STDOUT_FILENO, std::string(kUsage) + "\n" + OptionsHelp(kOptions)) ? 0 : 1;
  }
  if (line.operands.size() != 1 || line.operands[0].empty()) {
    return Complain(std::string("one FOLDER is needed\n") + kUsage, kUsageStatus);
  }
  if (line.count("port") > 1) {
    return Complain(std::string("--port given twice\n") + kUsage, kUsageStatus);
  }
  const std::string& folder = line.operands[0];
  int port = 0;
  bool portGiven = line.has("port");
  if (portGiven && !ParsePort(line.value("port"), &port)) {
    return Complain("bad port: " + line.value("port"), kUsageStatus);
  }
  int root = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Complain(folder + ": " + std::strerror(errno), 1);

  StopSignals endings;

  httplib::Server server;
  server.set_pre_routing_handler(
      [root](const httplib::Request& request, httplib::Response& response) {
        // The answer already holds the range asked for; cpp-httplib would cut it a second time (and
        // write a second Content-Range) from the ranges it parsed. Its request object is its own
        // and not const, only handed over as const.
        const_cast<httplib::Request&>(request).ranges.clear();
        Answer(root, request, response);
        return httplib::Server::HandlerResponse::Handled;
      });
  // The port asked for, or any free one when it is taken.
  bool bound = portGiven && port != 0 && PortIsFree(port) && server.bind_to_port("127.0.0.1", port);
  if (!bound) port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) return Complain("cannot listen on 127.0.0.1", 1);
  if (!WriteAll(STDOUT_FILENO, "http://127.0.0.1:" + std::to_string(port) + "/\n")) return 1;

  endings.start([&server] { server.stop(); });
  server.listen_after_bind();
  endings.finish();
  close(root);
  return 0;
}
