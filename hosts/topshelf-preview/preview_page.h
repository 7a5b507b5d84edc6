// Turns the extension's answer to a content request into one HTML page that shows the carousel
// the way the home screen lays it out.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

// Finds the image file of an asset by its local identifier; nullopt when there is none.
using AssetImageLookup =
    std::function<std::optional<std::string>(const std::string& assetIdentifier)>;

// The page for one answer line ({"content":null} or {"content":{...}}). Every text of the answer
// is escaped; launch URLs are shown as text and never become links, since they are addressed to
// the photo application, not to a browser. Images are embedded, so the page stands alone.
std::string RenderPreviewPage(const nlohmann::json& answer, const AssetImageLookup& images,
                              const std::string& caption);
