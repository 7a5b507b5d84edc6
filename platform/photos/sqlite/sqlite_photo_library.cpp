#include "platform/photos/sqlite/sqlite_photo_library.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/photos/sqlite/date_text.h"

using namespace photos_sqlite;

namespace {

// The feed's read: its columns, the memories' dates where the library has them, and the feed's
// own index where the library has it (SQLite would rather walk the primary key's).
constexpr const char* kFeedColumns =
    "SELECT f.entry, m.local_identifier, m.title, m.date_text, "
    "a.local_identifier, a.on_device, a.resource_info, ";
constexpr const char* kFeedDates = "m.start_date, m.end_date ";
constexpr const char* kFeedNoDates = "NULL, NULL ";
constexpr const char* kFeedFrom = "FROM feed AS f ";
constexpr const char* kFeedFromIndex = "FROM feed AS f INDEXED BY feed_order ";
constexpr const char* kFeedRest =
    "JOIN memories AS m ON m.local_identifier = f.memory "
    "LEFT JOIN assets AS a ON a.local_identifier = m.key_asset "
    "WHERE m.rejected = 0 AND (?2 = 0 OR m.favorite <> 0) "
    "ORDER BY f.entry, f.position "
    "LIMIT ?1";

// An index of that name that the read cannot use (a file made elsewhere) leaves the plain read.
Statement FeedStatement(sqlite3* db) {
  const bool dates =
      HasColumn(db, "memories", "start_date") && HasColumn(db, "memories", "end_date");
  const std::string columns = std::string(kFeedColumns) + (dates ? kFeedDates : kFeedNoDates);
  if (HasIndex(db, "feed", "feed_order")) {
    Statement indexed(db, (columns + kFeedFromIndex + kFeedRest).c_str());
    if (indexed.ok()) return indexed;
  }
  return Statement(db, (columns + kFeedFrom + kFeedRest).c_str());
}

constexpr long long kMaxDownloadDelayMs = 24LL * 60 * 60 * 1000;

// Room made at once for a feed's memories: enough for the ten the top shelf asks for.
constexpr NSUInteger kFeedRoom = 16;
// The most key photos' states a snapshot keeps from the feed; a check of one past them queries.
constexpr std::size_t kMaxKnownAssets = 64;

// Texts per row the feed read keeps for the next read.
constexpr std::size_t kFeedTextsPerRow = 5;
// The rows whose texts are kept: the ten the top shelf asks for, with room.
constexpr std::size_t kMaxFeedTextRows = 32;

// The string for a row's text: the one the last read made at that place when it holds the same
// bytes (a string is immutable, and a string made from valid UTF-8 holds exactly its bytes), so
// that a feed that did not change makes no string again.
Ref<NSString> FeedText(std::vector<Ref<NSString>>& kept, std::size_t slot, std::string_view text) {
  if (slot >= kept.size()) return NSString::string(text);
  Ref<NSString>& known = kept[slot];
  if (!known || known->UTF8String() != text) known = NSString::string(text);
  return known;
}

Ref<NSString> FeedTextOrNull(std::vector<Ref<NSString>>& kept, std::size_t slot,
                             const Statement& statement, int column) {
  std::string_view text;
  if (!statement.textOrNull(column, &text)) return nullptr;
  return FeedText(kept, slot, text);
}

}  // namespace

Ref<SQLitePhotoLibrary> SQLitePhotoLibrary::open(const std::string& path, std::string* error) {
  Database db = OpenLibraryDatabase(path, true, error);
  if (!db) return nullptr;
  auto library = std::make_shared<SQLitePhotoLibrary>(path, std::move(db));
  for (const Statement* statement :
       {&library->cloudEnabled_, &library->refuseChanges_, &library->downloadDelay_,
        &library->hasResourceUrl_, &library->findMemory_, &library->setRejected_, &library->feed_,
        &library->assetState_, &library->beginRead_, &library->endRead_}) {
    if (!statement->ok()) {
      if (error) *error = statement->error();
      return nullptr;
    }
  }
  return library;
}

SQLitePhotoLibrary::SQLitePhotoLibrary(std::string path, Database db)
    : path_(std::move(path)),
      db_(std::move(db)),
      cloudEnabled_(db_.get(),
                    "SELECT value FROM library WHERE key = 'cloud_photo_library_enabled'"),
      refuseChanges_(db_.get(), "SELECT value FROM library WHERE key = 'refuse_changes'"),
      downloadDelay_(db_.get(), "SELECT value FROM library WHERE key = 'download_delay_ms'"),
      hasResourceUrl_(
          db_.get(),
          HasColumn(db_.get(), "assets", "resource_url")
              ? "SELECT 1 FROM assets WHERE local_identifier = ?1 AND resource_url IS NOT NULL"
              : "SELECT 1 WHERE 0"),
      findMemory_(db_.get(), "SELECT local_identifier FROM memories WHERE local_identifier = ?1"),
      setRejected_(db_.get(), "UPDATE memories SET rejected = ?2 WHERE local_identifier = ?1"),
      feed_(FeedStatement(db_.get())),
      assetState_(db_.get(),
                  "SELECT on_device, resource_info FROM assets WHERE local_identifier = ?1"),
      beginRead_(db_.get(), "BEGIN"),
      endRead_(db_.get(), "COMMIT"),
      downloads_(path_) {}

// The download service goes first (members end in reverse order), so no download runs once the
// connection is closed.
SQLitePhotoLibrary::~SQLitePhotoLibrary() = default;

// Texts from the file may be any bytes; what reaches the log is UTF-8.
Ref<NSError> SQLitePhotoLibrary::Error(const std::string& message) {
  return NSError::errorWithDomain("PhotoLibraryErrorDomain", 1,
                                  NSString::string(message)->UTF8String());
}

bool SQLitePhotoLibrary::libraryValue(Statement& statement, std::string* value) {
  StatementUse use(statement);
  if (statement.step() != SQLITE_ROW || statement.isNull(0)) return false;
  *value = statement.text(0);
  return true;
}

bool SQLitePhotoLibrary::isCloudPhotoLibraryEnabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Asked at every content request: the value is looked at where SQLite holds it.
  StatementUse use(cloudEnabled_);
  return cloudEnabled_.step() == SQLITE_ROW && cloudEnabled_.textView(0) == "1";
}

std::vector<Ref<PHAssetCollection>> SQLitePhotoLibrary::fetchAssetCollections(
    const std::vector<Ref<NSString>>& identifiers) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Ref<PHAssetCollection>> found;
  for (const Ref<NSString>& identifier : identifiers) {
    if (!identifier) continue;
    StatementUse use(findMemory_);
    findMemory_.bind(1, identifier->UTF8String());
    if (findMemory_.step() == SQLITE_ROW) {
      found.push_back(
          std::make_shared<PHAssetCollection>(NSString::string(findMemory_.textView(0))));
    }
  }
  return found;
}

bool SQLitePhotoLibrary::applyChanges(const std::vector<Ref<PHMemoryChangeRequest>>& requests,
                                      Ref<NSError>* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto failWith = [&](const std::string& message) {
    Execute(db_.get(), "ROLLBACK", nullptr);
    if (error) *error = Error(message);
    return false;
  };
  std::string reason;
  // One transaction per change: the refusal check and every update see the same library.
  if (!Execute(db_.get(), "BEGIN IMMEDIATE", &reason)) {
    if (error) *error = Error(reason);
    return false;
  }
  std::string refusal;
  if (libraryValue(refuseChanges_, &refusal)) return failWith(refusal);
  for (const Ref<PHMemoryChangeRequest>& request : requests) {
    if (!request || !request->hasRejectedChange()) continue;
    Ref<NSString> identifier = request->memory() ? request->memory()->localIdentifier() : nullptr;
    if (!identifier) return failWith("a memory change without a memory");
    StatementUse use(setRejected_);
    setRejected_.bind(1, identifier->UTF8String());
    setRejected_.bindInt(2, request->rejected() ? 1 : 0);
    if (setRejected_.step() != SQLITE_DONE) return failWith(LastError(db_.get()));
    if (sqlite3_changes(db_.get()) == 0)
      return failWith("no memory with identifier " + identifier->UTF8String());
  }
  if (!Execute(db_.get(), "COMMIT", &reason)) return failWith(reason);
  return true;
}

std::vector<PHFeedMemory> SQLitePhotoLibrary::memoriesForFeed(NSUInteger maxCount,
                                                              bool onlyFavorites) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PHFeedMemory> memories;
  memories.reserve(std::min<NSUInteger>(maxCount, kFeedRoom));
  StatementUse use(feed_);
  feed_.bindInt(1, maxCount > static_cast<NSUInteger>(LLONG_MAX)
                       ? LLONG_MAX
                       : static_cast<long long>(maxCount));
  feed_.bindInt(2, onlyFavorites ? 1 : 0);
  Ref<PHPhotoLibrary> library = self();
  feedTexts_.resize(kFeedTextsPerRow * std::min<NSUInteger>(maxCount, kMaxFeedTextRows));
  std::size_t slot = 0;
  while (feed_.step() == SQLITE_ROW) {
    PHFeedMemory memory;
    memory.entry = feed_.integer(0);
    memory.collection =
        std::make_shared<PHAssetCollection>(FeedText(feedTexts_, slot, feed_.textView(1)));
    memory.localizedTitle = FeedTextOrNull(feedTexts_, slot + 1, feed_, 2);
    // A stored text wins; the formatter is used only for the memories that have none.
    memory.localizedDateText = FeedTextOrNull(feedTexts_, slot + 2, feed_, 3);
    if (!memory.localizedDateText && !feed_.isNull(7) && !feed_.isNull(8)) {
      memory.localizedDateText = LocalizedDateText(feed_.textView(7), feed_.textView(8));
    }
    std::string_view assetText;
    if (feed_.textOrNull(4, &assetText)) {
      Ref<NSString> asset = FeedText(feedTexts_, slot + 3, assetText);
      memory.keyAsset = std::make_shared<PHAsset>(asset, library);
      // Kept only when the string holds the row's own bytes: a check queries by the string's.
      if (inSnapshot_ && knownAssets_.size() < kMaxKnownAssets &&
          asset->UTF8String() == assetText) {
        knownAssets_.push_back({std::move(asset), feed_.integer(5) != 0,
                                FeedTextOrNull(feedTexts_, slot + 4, feed_, 6)});
      }
    }
    slot += kFeedTextsPerRow;
    memories.push_back(std::move(memory));
  }
  return memories;
}

bool SQLitePhotoLibrary::isDownloadingRequired(const PHResourceDownloadRequest& request,
                                               const PHResourceDownloadRequestOptions&,
                                               id* resourceInfo) {
  Ref<NSString> identifier = request.asset() ? request.asset()->localIdentifier() : nullptr;
  if (!identifier) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (const KnownAsset* known = knownAsset(identifier)) {
    if (resourceInfo != nullptr && known->resourceInfo) *resourceInfo = known->resourceInfo;
    return !known->onDevice;
  }
  StatementUse use(assetState_);
  assetState_.bind(1, identifier->UTF8String());
  // An asset the library no longer holds has nothing on the device.
  if (assetState_.step() != SQLITE_ROW) return true;
  if (resourceInfo != nullptr && !assetState_.isNull(1))
    *resourceInfo = NSString::string(assetState_.textView(1));
  return assetState_.integer(0) == 0;
}

std::chrono::milliseconds SQLitePhotoLibrary::downloadDelay(
    const Ref<PHResourceDownloadRequest>& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  Ref<NSString> identifier =
      request && request->asset() ? request->asset()->localIdentifier() : nullptr;
  if (identifier) {
    StatementUse use(hasResourceUrl_);
    hasResourceUrl_.bind(1, identifier->UTF8String());
    if (hasResourceUrl_.step() == SQLITE_ROW) return std::chrono::milliseconds(0);
  }
  std::string text;
  if (!libraryValue(downloadDelay_, &text)) return std::chrono::milliseconds(0);
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0)
    return std::chrono::milliseconds(0);
  // A day is far past any download; the cap keeps the due time from overflowing the clock.
  return std::chrono::milliseconds(std::min(value, kMaxDownloadDelayMs));
}

void SQLitePhotoLibrary::downloadRequiredResources(Ref<PHResourceDownloadRequest> request,
                                                   Ref<PHResourceDownloadRequestOptions>,
                                                   PHResourceDownloadCompletionHandler handler) {
  std::chrono::milliseconds delay = downloadDelay(request);
  downloads_.start(std::move(request), delay, std::move(handler));
}

const SQLitePhotoLibrary::KnownAsset* SQLitePhotoLibrary::knownAsset(
    const Ref<NSString>& identifier) const {
  // The feed's own string is mostly the one asked about: the handles are compared first, the
  // texts only when none is it.
  for (const KnownAsset& known : knownAssets_) {
    if (known.identifier == identifier) return &known;
  }
  for (const KnownAsset& known : knownAssets_) {
    if (known.identifier->isEqualToString(*identifier)) return &known;
  }
  return nullptr;
}

SQLitePhotoLibrary::ReadSnapshot::ReadSnapshot(SQLitePhotoLibrary& library) : library_(library) {
  std::lock_guard<std::mutex> lock(library_.mutex_);
  // Autocommit is off inside a transaction, so a nested snapshot leaves open_ false: its
  // destructor does nothing and the outer one ends the transaction.
  if (!sqlite3_get_autocommit(library_.db_.get())) return;  // a transaction is already open
  StatementUse use(library_.beginRead_);
  open_ = library_.beginRead_.step() == SQLITE_DONE;
  library_.inSnapshot_ = open_;
}

SQLitePhotoLibrary::ReadSnapshot::~ReadSnapshot() {
  if (!open_) return;
  std::lock_guard<std::mutex> lock(library_.mutex_);
  library_.inSnapshot_ = false;
  // The states hold only for this transaction's view; kept longer, they would hide later changes
  // to an asset's row from the next check.
  library_.knownAssets_.clear();
  StatementUse use(library_.endRead_);
  // A read transaction has nothing to keep; should COMMIT fail, ROLLBACK still ends it.
  if (library_.endRead_.step() != SQLITE_DONE) Execute(library_.db_.get(), "ROLLBACK", nullptr);
}

bool SQLitePhotoLibrary::waitForDownloads(std::chrono::steady_clock::duration timeout) {
  return downloads_.waitUntilIdle(std::chrono::steady_clock::now() + timeout);
}
