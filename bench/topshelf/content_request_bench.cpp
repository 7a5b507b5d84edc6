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

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

constexpr int kShown = 10;  // the feed's maximum count
constexpr int kMemoriesPerEntry = 5;

void Check(int status, sqlite3* db, const char* what) {
  if (status != SQLITE_OK && status != SQLITE_DONE && status != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// A library of `memories` memories, all with their key photos on the device, in entries of five.
std::string MakeLibrary(const std::string& folder, int memories) {
  std::string path = folder + "/library-" + std::to_string(memories) + ".sqlite";
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db, "open");
  Check(sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL;"
                     "CREATE TABLE library (key TEXT PRIMARY KEY, value TEXT);"
                     "CREATE TABLE assets (local_identifier TEXT PRIMARY KEY, on_device INTEGER NOT NULL DEFAULT 1,"
                     "  resource_info TEXT DEFAULT '{}', download_error TEXT, resource_path TEXT);"
                     "CREATE TABLE memories (local_identifier TEXT PRIMARY KEY, title TEXT, date_text TEXT,"
                     "  key_asset TEXT, favorite INTEGER NOT NULL DEFAULT 0, rejected INTEGER NOT NULL DEFAULT 0);"
                     "CREATE TABLE feed (entry INTEGER NOT NULL, position INTEGER NOT NULL,"
                     "  memory TEXT NOT NULL REFERENCES memories(local_identifier), PRIMARY KEY (entry, position));"
                     "INSERT INTO library VALUES ('cloud_photo_library_enabled', '1');"
                     "BEGIN;",
                     nullptr, nullptr, nullptr),
        db, "schema");
  sqlite3_stmt* asset = nullptr;
  sqlite3_stmt* memory = nullptr;
  sqlite3_stmt* feed = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO assets (local_identifier) VALUES (?1)", -1, &asset, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO memories (local_identifier, title, date_text, key_asset) VALUES (?1, ?2, ?3, ?4)",
                     -1, &memory, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO feed VALUES (?1, ?2, ?3)", -1, &feed, nullptr);
  for (int i = 0; i < memories; ++i) {
    std::string id = std::to_string(i);
    std::string assetId = "A" + id + "/L0/001";
    std::string memoryId = "M" + id + "/L0/040";
    std::string title = "summer in istanbul " + id;
    sqlite3_bind_text(asset, 1, assetId.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(asset), db, "asset");
    sqlite3_reset(asset);
    sqlite3_bind_text(memory, 1, memoryId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(memory, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(memory, 3, "june 2024", -1, SQLITE_STATIC);
    sqlite3_bind_text(memory, 4, assetId.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(memory), db, "memory");
    sqlite3_reset(memory);
    sqlite3_bind_int(feed, 1, i / kMemoriesPerEntry);
    sqlite3_bind_int(feed, 2, i % kMemoriesPerEntry);
    sqlite3_bind_text(feed, 3, memoryId.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(feed), db, "feed");
    sqlite3_reset(feed);
  }
  sqlite3_finalize(asset);
  sqlite3_finalize(memory);
  sqlite3_finalize(feed);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  return path;
}

struct Fixture {
  std::string folder;
  std::map<int, std::string> libraries;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "topshelf-bench-XXXXXX").string();
    folder = mkdtemp(pattern.data());
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  const std::string& library(int memories) {
    auto found = libraries.find(memories);
    if (found == libraries.end()) found = libraries.emplace(memories, MakeLibrary(folder, memories)).first;
    return found->second;
  }
};

Fixture& Libraries() {
  static Fixture fixture;
  return fixture;
}

// The extension host as a child, talked to one line at a time.
class Host {
 public:
  // quiet sends the host's log lines to /dev/null.
  explicit Host(const std::string& library, bool quiet = false) {
    int input[2];
    int output[2];
    if (pipe(input) != 0 || pipe(output) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string defaults = Libraries().folder + "/defaults.plist";
    const char* argv[] = {EXTENSION_EXECUTABLE, "--photo-library", library.c_str(), "--defaults", defaults.c_str(),
                          "--alert", "unavailable", nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      throw std::runtime_error("cannot start the extension");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~Host() {
    close(in_);
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  pid_t pid() const { return pid_; }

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

void BM_ContentRequest(benchmark::State& state) {
  const std::string& library = Libraries().library(static_cast<int>(state.range(0)));
  Host host(library);
  const std::string request = "{\"request\":\"loadTopShelfContent\"}";
  std::string first = host.ask(request);
  if (first.find("\"items\":[") == std::string::npos) {
    state.SkipWithError("the extension answered without a carousel");
    return;
  }
  std::size_t items = 0;
  for (std::size_t at = first.find("\"identifier\""); at != std::string::npos; at = first.find("\"identifier\"", at + 1)) ++items;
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

// The floor under every request: a line through the pipes and an answer back, with no work
// between (the host answers an unknown request with an error line).
void BM_RoundTrip(benchmark::State& state) {
  Host host(Libraries().library(1000));
  for (auto _ : state) {
    std::string answer = host.ask("{\"request\":\"ping\"}");
    benchmark::DoNotOptimize(answer.data());
  }
}

// What the request asks of SQLite, as the library asks it: the cloud setting, the feed's ten
// memories and the state of each key photo, as prepared statements on a connection opened the
// way the library opens its own, reading every column the library reads.
void BM_BareQueries(benchmark::State& state) {
  const std::string& library = Libraries().library(static_cast<int>(state.range(0)));
  sqlite3* db = nullptr;
  sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* cloud = nullptr;
  sqlite3_stmt* feed = nullptr;
  sqlite3_stmt* asset = nullptr;
  sqlite3_prepare_v3(db, "SELECT value FROM library WHERE key = 'cloud_photo_library_enabled'", -1,
                     SQLITE_PREPARE_PERSISTENT, &cloud, nullptr);
  sqlite3_prepare_v3(db,
                     "SELECT f.entry, m.local_identifier, m.title, m.date_text, a.local_identifier "
                     "FROM feed AS f JOIN memories AS m ON m.local_identifier = f.memory "
                     "LEFT JOIN assets AS a ON a.local_identifier = m.key_asset "
                     "WHERE m.rejected = 0 AND (?2 = 0 OR m.favorite <> 0) ORDER BY f.entry, f.position LIMIT ?1",
                     -1, SQLITE_PREPARE_PERSISTENT, &feed, nullptr);
  sqlite3_prepare_v3(db, "SELECT on_device, resource_info FROM assets WHERE local_identifier = ?1", -1,
                     SQLITE_PREPARE_PERSISTENT, &asset, nullptr);
  std::string keyAssets[kShown];
  for (auto _ : state) {
    sqlite3_step(cloud);
    benchmark::DoNotOptimize(sqlite3_column_text(cloud, 0));
    sqlite3_reset(cloud);
    sqlite3_bind_int(feed, 1, kShown);
    sqlite3_bind_int(feed, 2, 0);
    int rows = 0;
    while (sqlite3_step(feed) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(feed, 0));
      for (int column = 1; column <= 3; ++column) benchmark::DoNotOptimize(sqlite3_column_text(feed, column));
      keyAssets[rows++] = reinterpret_cast<const char*>(sqlite3_column_text(feed, 4));
    }
    sqlite3_reset(feed);
    for (int i = 0; i < rows; ++i) {
      sqlite3_bind_text(asset, 1, keyAssets[i].c_str(), static_cast<int>(keyAssets[i].size()), SQLITE_STATIC);
      sqlite3_step(asset);
      benchmark::DoNotOptimize(sqlite3_column_int(asset, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(asset, 1));
      sqlite3_reset(asset);
    }
    if (rows != kShown) {
      state.SkipWithError("the feed query did not give 10 memories");
      break;
    }
  }
  sqlite3_finalize(cloud);
  sqlite3_finalize(feed);
  sqlite3_finalize(asset);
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
  std::string library = MakeLibrary(folder, 1000);
  sqlite3* db = nullptr;
  sqlite3_open(library.c_str(), &db);
  Check(sqlite3_exec(db,
                     "UPDATE assets SET on_device = 0;"
                     "INSERT INTO library VALUES ('download_delay_ms', '86400000');",
                     nullptr, nullptr, nullptr),
        db, "downloads");
  sqlite3_close(db);
  const auto requests = static_cast<long>(state.range(0));
  const std::string request = "{\"request\":\"loadTopShelfContent\"}";
  for (auto _ : state) {
    // Every request past the bound logs ten failed downloads.
    Host host(library, true);
    host.ask(request);
    long first = ResidentKilobytes(host.pid());
    long middle = first;
    for (long i = 1; i < requests; ++i) {
      std::string answer = host.ask(request);
      benchmark::DoNotOptimize(answer.data());
      if (i == requests / 2) middle = ResidentKilobytes(host.pid());
    }
    long last = ResidentKilobytes(host.pid());
    state.counters["rss_first_MB"] = first / 1024.0;
    state.counters["rss_half_MB"] = middle / 1024.0;
    state.counters["rss_last_MB"] = last / 1024.0;
    state.counters["requests"] = static_cast<double>(requests);
  }
}

BENCHMARK(BM_ContentRequest)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareQueries)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryWithDownloadsThatNeverFinish)->Arg(50000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
