// A content request for 10 memories, from the request line to the answer line of the real
// extension host, beside the bare SQLite queries the request makes; libraries of 1,000, 10,000
// and 100,000 memories show whether the cost stays flat as the library grows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/photos/sqlite/library_file.h"

// Times a content request answered by the extension host in a child process, next to two
// yardsticks: a line echoed through the same kind of pipes, and the SQL alone run in this process.
// Generated libraries live in a temporary folder that is made on first use and removed at exit,
// with one file per size shared by the benchmarks that just read it. A host is talked to in strict
// turns, one line out and one line back. A further benchmark leaves downloads pending and follows
// the host's resident memory. main can also write a library without running a benchmark.
extern char** environ;

namespace {

constexpr int kShown = 10;  // the feed's maximum count
constexpr int kMemoriesPerEntry = 5;

// Deterministic text for the library, so that every run measures the same bytes.
class Words {
 public:
  std::uint32_t next() { return static_cast<std::uint32_t>(random_()); }
  template <std::size_t N>
  const char* pick(const char* const (&words)[N]) {
    return words[next() % N];
  }

  // A UUID in upper-case hexadecimal with the library's suffix: 36 + 7 characters, the shape
  // the photo library gives its identifiers.
  std::string identifier(const char* suffix) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
      text += digits[next() % 16];
    }
    return text + suffix;
  }

  std::string title() {
    static const char* const openings[] = {
        "Summer in", "A weekend in", "Trip to",   "Best of",     "Together in",
        "Winter at", "Holidays in",  "Sommer in", "Evenings in", "Back to"};
    static const char* const places[] = {
        "Istanbul",          "M\xC3\xBCnchen", "Lisboa",           "Kyoto",
        "the mountains",     "Cape Town",      "Reykjav\xC3\xADk", "S\xC3\xA3o Paulo",
        "Z\xC3\xBCrich",     "New York",       "the lake",         "Diyarbak\xC4\xB1r",
        "Montr\xC3\xA9\x61l"};
    std::string text = std::string(pick(openings)) + " " + pick(places);
    if (next() % 3 == 0) text += " " + std::to_string(2005 + next() % 20);
    return text;
  }

  std::string dateText() {
    static const char* const months[] = {"january",   "february", "march",    "april",
                                         "may",       "june",     "july",     "august",
                                         "september", "october",  "november", "december"};
    std::string year = std::to_string(2005 + next() % 20);
    switch (next() % 3) {
      case 0: return std::string(pick(months)) + " " + year;
      case 1: return std::to_string(1 + next() % 28) + " " + pick(months) + " " + year;
      default:
        return std::string(pick(months)) + " " + std::to_string(1 + next() % 14) +
               " \xE2\x80\x93 " + std::to_string(15 + next() % 14) + ", " + year;
    }
  }

 private:
  // Each library starts a new Words from this seed, so the 1,000 memories of the small library are
  // also the first 1,000 of the larger ones.
  std::mt19937 random_{20240615};
};

// A library of `memories` memories, with their key photos on the device unless told otherwise,
// in entries of five: identifiers, titles and dates of the lengths and variety a real library
// has. The backend makes it from a description, as the photo-library tool does.
void WriteLibrary(const std::string& path, int memories, bool onDevice = true,
                  const char* downloadDelayMs = nullptr) {
  using Json = nlohmann::ordered_json;
  Json library = {{"cloud_photo_library_enabled", "1"}};
  if (downloadDelayMs != nullptr) library["download_delay_ms"] = downloadDelayMs;
  Json assets = Json::array();
  Json rows = Json::array();
  Json feed = Json::array();
  Words words;
  for (int i = 0; i < memories; ++i) {
    std::string assetId = words.identifier("/L0/001");
    std::string memoryId = words.identifier("/L0/040");
    std::string title = words.title();
    std::string date = words.dateText();
    std::string info = "{\"size\":" + std::to_string(200000 + words.next() % 4000000) + "}";
    Json asset = {{"local_identifier", assetId}, {"resource_info", info}};
    if (!onDevice) asset["on_device"] = false;
    assets.push_back(std::move(asset));
    rows.push_back({{"local_identifier", memoryId},
                    {"title", title},
                    {"date_text", date},
                    {"key_asset", assetId}});
    if (i % kMemoriesPerEntry == 0) feed.push_back(Json::array());
    feed.back().push_back(memoryId);
  }
  Json description = {{"library", library}, {"assets", assets}, {"memories", rows}, {"feed", feed}};
  std::string error;
  if (!photos_sqlite::CreateLibraryFile(path, description, &error)) throw std::runtime_error(error);
}

// Settings as a user has them: every key present and off.
void WriteDefaults(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  std::fputs(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>VantrellTopShelfDisplayActionShouldBeMoreInfo</key>\n\t<false/>\n"
      "\t<key>VantrellTopShelfFavoritesDemoMode</key>\n\t<false/>\n"
      "\t<key>VantrellTopShelfForceLanterraDownload</key>\n\t<false/>\n"
      "</dict>\n</plist>\n",
      file);
  // Buffered text may reach the file only now, so a full disk can show up here rather than in
  // fputs.
  if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
}

std::string MakeLibrary(const std::string& folder, int memories, bool onDevice = true,
                        const char* downloadDelayMs = nullptr) {
  std::string path = folder + "/library-" + std::to_string(memories) + ".sqlite";
  WriteLibrary(path, memories, onDevice, downloadDelayMs);
  return path;
}

struct Fixture {
  std::string folder;
  std::map<int, std::string> libraries;

  Fixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "topshelf-bench-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    WriteDefaults(folder + "/defaults.plist");
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  const std::string& library(int memories) {
    auto found = libraries.find(memories);
    if (found == libraries.end())
      found = libraries.emplace(memories, MakeLibrary(folder, memories)).first;
    return found->second;
  }
};

Fixture& Libraries() {
  static Fixture fixture;
  return fixture;
}

// A child on two pipes, talked to one line at a time.
class Host {
 public:
  // quiet sends the child's log lines to /dev/null.
  explicit Host(std::vector<std::string> arguments, bool quiet = false) {
    // The child reads input[0] and writes output[1]; this process keeps input[1] and output[0].
    int input[2];
    int output[2];
    if (pipe(input) != 0 || pipe(output) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // If the child kept its copy of input[1], closing in_ would not give it the end of its input,
    // and the destructor would wait forever.
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + arguments[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    // While this process held output[1], a read after the child's death would block instead of
    // reporting the end.
    close(input[0]);
    close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~Host() {
    // Closing the child's input is what tells it to finish, so it has to come before waitpid,
    // which also collects the exit status and leaves no zombie.
    close(in_);
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  pid_t pid() const { return pid_; }

  // Expects one answer line per request, and a request without a newline inside: bytes after the
  // first answer would be taken for part of it or left for the next call. The returned text keeps
  // its newline.
  std::string ask(const std::string& line) {
    std::string request = line + "\n";
    if (write(in_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("write");
    }
    std::string answer;
    char chunk[65536];
    while (answer.empty() || answer.back() != '\n') {
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the extension closed its output");
      answer.append(chunk, static_cast<std::size_t>(n));
    }
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// The extension host serving one library.
Host ExtensionHost(const std::string& library, bool quiet = false) {
  return Host({EXTENSION_EXECUTABLE, "--photo-library", library, "--defaults",
               Libraries().folder + "/defaults.plist", "--alert", "unavailable"},
              quiet);
}

void BM_ContentRequest(benchmark::State& state) {
  const std::string& library = Libraries().library(static_cast<int>(state.range(0)));
  Host host = ExtensionHost(library);
  const std::string request = "{\"request\":\"loadTopShelfContent\"}";
  std::string first = host.ask(request);
  if (first.find("\"items\":[") == std::string::npos) {
    state.SkipWithError("the extension answered without a carousel");
    return;
  }
  std::size_t items = 0;
  for (std::size_t at = first.find("\"identifier\""); at != std::string::npos;
       at = first.find("\"identifier\"", at + 1))
    ++items;
  if (items != kShown) {
    state.SkipWithError("the carousel does not hold 10 items");
    return;
  }
  for (auto _ : state) {
    std::string answer = host.ask(request);
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["memories"] = static_cast<double>(state.range(0));
}

// The floor under every request: a line through the pipes and back, from a host that only
// echoes it.
void BM_EchoRoundTrip(benchmark::State& state) {
  // The line going out is the same as in the real request, but the one coming back is just as
  // short, so the transfer of a long answer is not part of this floor.
  Host host({ECHO_EXECUTABLE});
  for (auto _ : state) {
    std::string answer = host.ask("{\"request\":\"loadTopShelfContent\"}");
    benchmark::DoNotOptimize(answer.data());
  }
}

// What the request asks of SQLite, as the library asks it: the cloud setting and the feed's ten
// memories with their key photos' states, as prepared statements in one read transaction on a
// connection opened the way the library opens its own, reading every column the library reads.
void BM_BareQueries(benchmark::State& state) {
  const std::string& library = Libraries().library(static_cast<int>(state.range(0)));
  sqlite3* db = nullptr;
  sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* cloud = nullptr;
  sqlite3_stmt* feed = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v3(db, "BEGIN", -1, SQLITE_PREPARE_PERSISTENT, &begin, nullptr);
  sqlite3_prepare_v3(db, "SELECT value FROM library WHERE key = 'cloud_photo_library_enabled'", -1,
                     SQLITE_PREPARE_PERSISTENT, &cloud, nullptr);
  sqlite3_prepare_v3(
      db,
      "SELECT f.entry, m.local_identifier, m.title, m.date_text, a.local_identifier, a.on_device, "
      "a.resource_info FROM feed AS f JOIN memories AS m ON m.local_identifier = f.memory "
      "LEFT JOIN assets AS a ON a.local_identifier = m.key_asset "
      "WHERE m.rejected = 0 AND (?2 = 0 OR m.favorite <> 0) ORDER BY f.entry, f.position LIMIT ?1",
      -1, SQLITE_PREPARE_PERSISTENT, &feed, nullptr);
  sqlite3_prepare_v3(db, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit, nullptr);
  for (auto _ : state) {
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_step(cloud);
    benchmark::DoNotOptimize(sqlite3_column_text(cloud, 0));
    sqlite3_reset(cloud);
    sqlite3_bind_int(feed, 1, kShown);
    sqlite3_bind_int(feed, 2, 0);
    int rows = 0;
    while (sqlite3_step(feed) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(feed, 0));
      for (int column = 1; column <= 4; ++column)
        benchmark::DoNotOptimize(sqlite3_column_text(feed, column));
      benchmark::DoNotOptimize(sqlite3_column_int64(feed, 5));
      benchmark::DoNotOptimize(sqlite3_column_text(feed, 6));
      ++rows;
    }
    sqlite3_reset(feed);
    sqlite3_step(commit);
    sqlite3_reset(commit);
    if (rows != kShown) {
      state.SkipWithError("the feed query did not give 10 memories");
      break;
    }
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(cloud);
  sqlite3_finalize(feed);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  state.counters["memories"] = static_cast<double>(state.range(0));
}

// The host's resident memory in kB, from /proc.
long ResidentKilobytes(pid_t pid) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  long kilobytes = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // The space in the format also matches the tab and blanks after the colon, so a value of 20480
    // kB is read as 20480.
    if (std::sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1) break;
  }
  std::fclose(status);
  return kilobytes;
}

// Memory over many content requests while no download ever finishes: every request finds the
// ten key photos still to be downloaded and asks for them again. The host's resident size should
// stay flat (it joins the downloads under way), well under 40 MB after 50,000 requests.
void BM_MemoryWithDownloadsThatNeverFinish(benchmark::State& state) {
  std::string folder = Libraries().folder + "/never";
  std::filesystem::create_directories(folder);
  // A day's delay: no download finishes while the benchmark runs.
  std::string library = MakeLibrary(folder, 1000, false, "86400000");
  const auto requests = static_cast<long>(state.range(0));
  const std::string request = "{\"request\":\"loadTopShelfContent\"}";
  for (auto _ : state) {
    // Every request past the bound logs ten failed downloads.
    Host host = ExtensionHost(library, true);
    host.ask(request);
    long first = ResidentKilobytes(host.pid());
    long middle = first;
    for (long i = 1; i < requests; ++i) {
      std::string answer = host.ask(request);
      benchmark::DoNotOptimize(answer.data());
      if (i == requests / 2) middle = ResidentKilobytes(host.pid());
    }
    long last = ResidentKilobytes(host.pid());
    state.counters["rss_first_MB"] = static_cast<double>(first) / 1024.0;
    state.counters["rss_half_MB"] = static_cast<double>(middle) / 1024.0;
    state.counters["rss_last_MB"] = static_cast<double>(last) / 1024.0;
    state.counters["requests"] = static_cast<double>(requests);
  }
}

BENCHMARK(BM_ContentRequest)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareQueries)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryWithDownloadsThatNeverFinish)
    ->Arg(50000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// `--make-library PATH COUNT` writes the benchmark's library for other measurements (the
// callgrind script) and exits; anything else runs the benchmarks.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make-library") == 0) {
    try {
      // PATH must not hold such a library already, as CREATE TABLE would fail and end in the error
      // below. A COUNT that is no number reads as 0 and gives an empty library.
      WriteLibrary(argv[2], std::atoi(argv[3]));
      std::string folder = std::filesystem::path(argv[2]).parent_path().string();
      // A bare file name has an empty parent path, so "x.sqlite" puts defaults.plist in the
      // current folder.
      WriteDefaults((folder.empty() ? std::string(".") : folder) + "/defaults.plist");
    } catch (const std::exception& error) {
      std::fprintf(stderr, "topshelf_bench: %s\n", error.what());
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
