/*
 * Builds the page as one string: head and caption first, then a list entry for each object among
 * the answer's items, with its picture and two action buttons. Members are read through helpers
 * that give an empty string or null for what is missing or of the wrong type, so such a member
 * leaves a gap instead of throwing. Texts of the answer pass through Escape as they enter the
 * markup, while pictures are found through the lookup and embedded as base64.
 */
#include "hosts/topshelf-preview/preview_page.h"

#include "platform/photos/sqlite/library_file.h"

namespace {

using nlohmann::json;

// Both kinds of quote are replaced too, so the result fits element text and quoted attributes
// alike. Apply it once per text: a second pass would turn "&amp;" into "&amp;amp;".
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A member that is a string, or "" (the answer's members may be null).
std::string Text(const json& object, const char* member) {
  if (!object.is_object()) return {};
  auto found = object.find(member);
  return (found != object.end() && found->is_string()) ? found->get<std::string>() : std::string();
}

// A member of any type, or null; nothing is asked of a value that is no object.
json Member(const json& object, const char* member) {
  if (!object.is_object()) return json();
  auto found = object.find(member);
  // Returned as a copy, so a missing member can be answered with a fresh null.
  return found != object.end() ? *found : json();
}

// Packs three bytes into 24 bits and writes them as four 6-bit letters, with '=' where the input
// ran out. "Ma" gives n = 0x4D6100, the indexes 19, 22 and 4, and so "TWE=".
std::string Base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise extend its sign
    // over the higher bits of n.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// The image as a data URL, or "" when the file is no image that may be shown (see library_file.h).
std::string ImageDataUrl(const std::string& path) {
  std::optional<photos_sqlite::ResourceImage> image = photos_sqlite::ReadResourceImage(path);
  if (!image) return {};
  // Item puts this into src without Escape, so the media type must hold no quote or markup; the
  // base64 letters hold none.
  return "data:" + image->mediaType + ";base64," + Base64(image->bytes);
}

// A missing action arrives as null and still gets a button, with the triangle, "(no URL)" and
// "opens URL".
std::string ActionButton(const json& action, const char* role) {
  std::string type = Text(action, "type");
  std::string title = Text(action, "title");
  std::string url = Text(action, "url");
  std::string html =
      "<div class=\"action " + std::string(role) + "\" data-type=\"" + Escape(type) + "\">";
  // The triangle is an entity written as it stands; Escape would turn its ampersand into visible
  // text.
  html += "<span class=\"button-title\">" + (title.empty() ? "&#9654;" : Escape(title)) + "</span>";
  html += "<code class=\"target\">" + (url.empty() ? "(no URL)" : Escape(url)) + "</code>";
  // Any type but "custom", an empty one included, reads as "opens URL"; data-type keeps the type
  // itself.
  html += "<span class=\"kind\">" + Escape(type == "custom" ? "custom action" : "opens URL") +
          "</span>";
  return html + "</div>";
}

std::string Item(const json& item, const AssetImageLookup& images) {
  std::string asset = Text(item, "photosAssetIdentifier");
  // The lookup is empty when no library was given, and calling an empty std::function throws, so
  // it is tested first.
  std::optional<std::string> path = images && !asset.empty() ? images(asset) : std::nullopt;
  std::string image = path ? ImageDataUrl(*path) : std::string();

  std::string html =
      "<li class=\"item\" data-identifier=\"" + Escape(Text(item, "identifier")) + "\">";
  if (!image.empty()) {
    html += "<img class=\"key-photo\" alt=\"" + Escape(asset) + "\" src=\"" + image + "\">";
  } else {
    // Reached without a lookup, an identifier, a path or a showable image. The identifier is shown
    // if there is one, which tells whose photo is missing.
    html +=
        "<div class=\"key-photo missing\">" + Escape(asset.empty() ? "no photo" : asset) + "</div>";
  }
  html += "<div class=\"title\">" + Escape(Text(item, "title")) + "</div>";
  html += "<div class=\"context-title\">" + Escape(Text(item, "contextTitle")) + "</div>";
  html += "<div class=\"actions\">";
  html += ActionButton(Member(item, "playAction"), "play");
  html += ActionButton(Member(item, "displayAction"), "display");
  return html + "</div></li>";
}

// The selectors must match the class names written by ActionButton, Item and RenderPreviewPage.
const char* kStyle = R"(
body { background: #101418; color: #f2f2f2; font-family: sans-serif; margin: 2em; }
h1 { font-weight: 300; font-size: 1.4em; color: #aab; }
ul.carousel { list-style: none; display: flex; gap: 1.5em; padding: 0; overflow-x: auto; }
li.item { flex: 0 0 18em; background: #1d232a; border-radius: 12px; overflow: hidden; }
.key-photo { width: 18em; height: 10em; object-fit: cover; display: block; background: #333; }
.key-photo.missing { display: flex; align-items: center; justify-content: center; color: #888; }
.title { font-weight: 700; letter-spacing: .05em; padding: .6em .8em 0; }
.context-title { color: #bbb; padding: .1em .8em .6em; }
.actions { display: flex; flex-direction: column; gap: .4em; padding: 0 .8em .8em; }
.action { background: #2c3540; border-radius: 8px; padding: .4em .6em; }
.button-title { font-weight: 600; display: block; }
.target { font-size: .75em; color: #9cf; word-break: break-all; }
.kind { font-size: .7em; color: #888; margin-left: .5em; }
.empty { color: #888; font-style: italic; }
)";

}  // namespace

std::string RenderPreviewPage(const json& answer, const AssetImageLookup& images,
                              const std::string& caption) {
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  html +=
      "<title>Top shelf preview</title><style>" + std::string(kStyle) + "</style></head><body>\n";
  html += "<h1>" + Escape(caption.empty() ? "Top shelf" : caption) + "</h1>\n";

  const json* content = nullptr;
  // On a const value, operator[] with an absent key is undefined, so contains has to come before
  // it.
  if (answer.is_object() && answer.contains("content") && answer["content"].is_object()) {
    content = &answer["content"];
  }
  // An empty array still counts as items and gives an empty carousel, not the note about missing
  // content.
  const json* items = content && content->contains("items") && (*content)["items"].is_array()
                          ? &(*content)["items"]
                          : nullptr;
  if (items == nullptr) {
    html +=
        "<p class=\"empty\">No top-shelf content: the home screen shows the application's "
        "default image.</p>\n";
  } else {
    // items is set only when content is, so content can be dereferenced here.
    html += "<ul class=\"carousel\" data-style=\"" + Escape(Text(*content, "style")) + "\">\n";
    // An item that is no object has nothing to show.
    for (const json& item : *items) {
      if (item.is_object()) html += Item(item, images) + "\n";
    }
    html += "</ul>\n";
  }
  return html + "</body></html>\n";
}
