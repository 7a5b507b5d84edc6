#include "hosts/home-screen/speech_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/file_descriptors.h"
#include "lib/spawn.h"

namespace {

// A WAV of a few words is far smaller; anything larger is no answer for a browser.
constexpr off_t kMaxSpeechBytes = 16 * 1024 * 1024;

// The words as a file in memory: a program that never reads them cannot hold us up, as a full
// pipe could.
int WordsFile(const std::string& words) {
  int fd = ::memfd_create("words", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!WriteAll(fd, words) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The file's bytes when it is a regular file of a bounded size.
bool ReadSpeech(const std::string& path, std::string* wav) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool fits = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxSpeechBytes;
  if (fits) {
    wav->resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < wav->size()) {
      ssize_t n = ::read(fd, wav->data() + done, wav->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    fits = done == wav->size();
  }
  ::close(fd);
  return fits;
}

SpeechFile Failure(const std::string& error) {
  return {false, {}, error};
}

}  // namespace

SpeechFile MakeSpeechFile(const std::string& program, const std::string& voice,
                          const std::string& words, std::chrono::milliseconds timeout,
                          const std::string& parent) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(program.c_str(), X_OK) != 0) {
    return Failure("espeak-ng is not installed at " + program);
  }
  std::string folder = parent + "/home-screen-speech.XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr)
    return Failure(std::string("cannot make a folder for speech: ") + std::strerror(errno));
  std::string file = folder + "/speech.wav";
  int input = WordsFile(words);
  if (input < 0) {
    ::rmdir(folder.c_str());
    return Failure(std::string("cannot hand the words over: ") + std::strerror(errno));
  }

  // Nothing of the server's reaches the program (its sockets, the services' pipes); it starts
  // with the signals a program expects, not the server's blocked ones.
  SpawnRequest request;
  request.program = program;
  request.arguments = {program, "-v", voice, "-w", file};
  request.environment = spawn_inherited_environment();
  request.standard[0] = input;
  pid_t child = -1;
  int spawned = spawn_child(request, &child);
  ::close(input);

  SpeechFile speech;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int waited = spawned == 0 ? spawn_wait(child, deadline, &status) : 0;
  if (spawned != 0) {
    speech.error = std::string("cannot run espeak-ng: ") + std::strerror(-spawned);
  } else if (waited == -ETIMEDOUT) {
    speech.error = "espeak-ng took more than " + std::to_string(timeout.count()) + " ms";
  } else if (waited != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    speech.error = "espeak-ng failed";
  } else if (!ReadSpeech(file, &speech.wav)) {
    speech.error = "espeak-ng wrote no speech file";
  } else {
    speech.made = true;
  }
  ::unlink(file.c_str());
  ::rmdir(folder.c_str());
  if (!speech.made) speech.wav.clear();
  return speech;
}
