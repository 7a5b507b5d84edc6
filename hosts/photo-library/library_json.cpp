/*
 * Copies library contents already in memory into one ordered JSON object, whose members keep the
 * order in which they are added here. Optional columns share one helper, and each list is filled
 * first and then moved into the result.
 */
#include "hosts/photo-library/library_json.h"

#include <optional>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

Json TextOrNull(const std::optional<std::string>& text) {
  // Both arms are spelled as Json so that an absent text becomes null; a text that is present but
  // empty stays "".
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Json LibraryJson(const photos_sqlite::LibraryContents& contents) {
  Json out = Json::object();
  Json library = Json::object();
  for (const photos_sqlite::LibraryValue& value : contents.library) {
    // Assigned by key: if a key came twice, the later value would replace the earlier one.
    library[value.key] = TextOrNull(value.value);
  }
  out["library"] = std::move(library);
  // Started as an array because a default Json is null: without rows this prints [] rather than
  // null.
  Json assets = Json::array();
  for (const photos_sqlite::LibraryAsset& row : contents.assets) {
    Json asset = Json::object();
    asset["local_identifier"] = row.localIdentifier;
    asset["on_device"] = row.onDevice;
    asset["resource_info"] = TextOrNull(row.resourceInfo);
    asset["download_error"] = TextOrNull(row.downloadError);
    asset["resource_path"] = TextOrNull(row.resourcePath);
    assets.push_back(std::move(asset));
  }
  out["assets"] = std::move(assets);
  Json memories = Json::array();
  for (const photos_sqlite::LibraryMemory& row : contents.memories) {
    Json memory = Json::object();
    memory["local_identifier"] = row.localIdentifier;
    memory["title"] = TextOrNull(row.title);
    memory["date_text"] = TextOrNull(row.dateText);
    memory["key_asset"] = TextOrNull(row.keyAsset);
    memory["favorite"] = row.favorite;
    memory["rejected"] = row.rejected;
    memories.push_back(std::move(memory));
  }
  out["memories"] = std::move(memories);
  out["feed"] = contents.feed;
  return out;
}
