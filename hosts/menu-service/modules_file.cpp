#include "modules_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "service_classes.h"

namespace {

// Nesting past the bound ends the parse at once.
struct TooDeep {};

// A file's bytes as a stream that ends at the bound and says whether there was more, or why a
// read failed.
class BoundedFile : public std::streambuf {
 public:
  BoundedFile(int fd, std::size_t bound) : fd_(fd), left_(bound) {}
  bool overflowed() const { return overflowed_; }
  int readError() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      // One byte past the bound is enough to know that there is more.
      std::size_t want = left_ == 0 ? 1 : std::min(sizeof buffer_, left_);
      ssize_t n = read(fd_, buffer_, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
        return traits_type::eof();
      }
      if (n == 0) return traits_type::eof();
      if (left_ == 0) {
        overflowed_ = true;
        return traits_type::eof();
      }
      left_ -= static_cast<std::size_t>(n);
      setg(buffer_, buffer_, buffer_ + n);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  int fd_;
  std::size_t left_;
  bool overflowed_ = false;
  int error_ = 0;
  char buffer_[65536];
};

std::string TooLarge() {
  return "too large: more than " + std::to_string(kMaxModulesFileSize / (1024 * 1024)) + " MiB";
}

std::vector<Ref<RTObject>> ModulesOf(const nlohmann::json& document, std::string* error) {
  if (!document.is_object() || !document.contains("modules") || !document["modules"].is_array()) {
    *error = "malformed: expected an object with a \"modules\" array";
    return {};
  }
  std::vector<Ref<RTObject>> modules;
  std::size_t index = 0;
  for (const nlohmann::json& description : document["modules"]) {
    auto className = description.is_object() ? description.find("class") : description.end();
    if (!description.is_object() || className == description.end() || !className->is_string()) {
      *error = "malformed: module " + std::to_string(index) + " has no \"class\" string";
      return {};
    }
    Ref<RTObject> module = MakeServiceObject(className->get<std::string>(), description);
    if (!module) {
      *error = "unknown class " + className->get<std::string>();
      return {};
    }
    modules.push_back(std::move(module));
    ++index;
  }
  return modules;
}

}  // namespace

std::vector<Ref<RTObject>> ParseModules(std::istream& text, std::string* error) {
  try {
    // The callback is told how many containers are open as each new one starts.
    auto bounded = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      bool opens = event == nlohmann::json::parse_event_t::object_start ||
                   event == nlohmann::json::parse_event_t::array_start;
      if (opens && depth >= kMaxModulesNesting) throw TooDeep{};
      return true;
    };
    nlohmann::json document = nlohmann::json::parse(text, bounded);
    return ModulesOf(document, error);
  } catch (const TooDeep&) {
    *error = "malformed JSON: nested deeper than " + std::to_string(kMaxModulesNesting) + " levels";
  } catch (const std::exception& e) {
    // Any of the library's failures: a syntax error, a number out of range, bytes that are no
    // UTF-8; and running out of memory.
    *error = std::string("malformed JSON: ") + e.what();
  }
  return {};
}

std::vector<Ref<RTObject>> ReadModulesFile(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot read: ") + std::strerror(errno);
    return {};
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    *error = std::string("cannot read: ") + std::strerror(S_ISDIR(info.st_mode) ? EISDIR : errno);
    close(fd);
    return {};
  }
  if (S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) > kMaxModulesFileSize) {
    *error = TooLarge();
    close(fd);
    return {};
  }
  BoundedFile file(fd, kMaxModulesFileSize);
  std::istream text(&file);
  std::vector<Ref<RTObject>> modules = ParseModules(text, error);
  close(fd);
  // What stopped the stream says more than what the parser made of its end.
  if (file.overflowed()) {
    *error = TooLarge();
    return {};
  }
  if (file.readError() != 0) {
    *error = std::string("cannot read: ") + std::strerror(file.readError());
    return {};
  }
  return modules;
}
