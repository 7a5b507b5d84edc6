/*
 * Turns one request line into one JSON answer by asking the content provider. answerLine() empties
 * the shared json_ buffer, write() picks the branch, and a newline closes the line; answer()
 * copies the same text without that newline. A content request is written straight into json_,
 * while custom-action and error answers are built in a writer of their own and appended whole.
 * Each Write helper puts down exactly one complete value, null included, so it can stand right
 * after key().
 */
#include "platform/extension/request_handler.h"

#include <nlohmann/json.hpp>

#include <typeinfo>

#include "lib/json_input.h"
#include "platform/extension/json_writer.h"

namespace {

// Requests are read with the JSON library; answers are written straight out with JsonWriter.
using Json = nlohmann::ordered_json;

// Serves both as the dictionary key looked up and as the JSON member name; it has to stay
// constexpr because JsonName checks the name at compile time.
constexpr std::string_view kMemoryIdentifierKey = "VantrellMemoryIdentifierKey";
// A carousel of ten items fits, so that the answer is not copied while it grows.
constexpr std::size_t kContentAnswerRoom = 16384;

void WriteText(JsonWriter& json, const Ref<NSString>& text) {
  if (text) {
    json.string(text->UTF8String());
  } else {
    json.null();
  }
}

void WriteAction(JsonWriter& json, const Ref<TVTopShelfAction>& action) {
  if (!action) return json.null();
  json.beginObject();
  json.key("type");
  // A plain or custom action is told by one look at its type; the walk over the class tree is
  // only for the others.
  const TVTopShelfAction& value = *action;
  // typeid of a dereferenced object gives its run-time class. A plain TVTopShelfAction fails the
  // first test and stops at the second, so dynamic_cast runs only for other subclasses: one
  // derived from the custom action gives "custom", one that is not gives "url".
  const std::type_info& type = typeid(value);
  const bool custom = type == typeid(TVTopShelfCustomAction) ||
                      (type != typeid(TVTopShelfAction) &&
                       dynamic_cast<const TVTopShelfCustomAction*>(&value) != nullptr);
  json.string(custom ? "custom" : "url");
  json.key("url");
  WriteText(json, absoluteString(action->URL()));
  json.key("title");
  WriteText(json, action->title());
  json.endObject();
}

// The memory identifier's member comes first and is always there; the other string values
// follow in the dictionary's order.
void WriteUserInfo(JsonWriter& json, const Ref<NSDictionary>& userInfo) {
  json.beginObject();
  json.key(kMemoryIdentifierKey);
  // An item's user info mostly holds the identifier alone: then its one entry is all there is.
  if (userInfo && userInfo->count() == 1) {
    // entriesByKey() hands out the dictionary's own map, so nothing is copied. A single entry
    // under another key falls through to the walk below.
    const auto& [key, only] = *userInfo->entriesByKey().begin();
    if (key == kMemoryIdentifierKey) {
      WriteText(json, As<NSString>(only.value));
      return json.endObject();
    }
  }
  id identifier = objectForKey(userInfo, kMemoryIdentifierKey);
  WriteText(json, As<NSString>(identifier));
  if (userInfo) {
    for (const NSDictionary::Entry& entry : userInfo->entries()) {
      const auto* value = dynamic_cast<const NSString*>(entry.value.get());
      // The identifier is already written, so passing it again would repeat the member. With
      // identifier "7", "a":"x" and a number under "n", the answer holds the identifier's member
      // with "7", then "a":"x"; "n" is dropped.
      if (value == nullptr || entry.key->UTF8String() == kMemoryIdentifierKey) continue;
      json.escapedKey(entry.key->UTF8String());
      json.string(value->UTF8String());
    }
  }
  json.endObject();
}

// Members the item lacks are written as null rather than left out; userInfo is an object even
// then, with a null identifier inside.
void WriteItem(JsonWriter& json, const TVTopShelfCarouselItem& item) {
  json.beginObject();
  json.key("identifier");
  WriteText(json, item.identifier());
  json.key("title");
  WriteText(json, item.title());
  json.key("contextTitle");
  WriteText(json, item.contextTitle());
  json.key("userInfo");
  WriteUserInfo(json, item.userInfo());
  json.key("playAction");
  WriteAction(json, item.playAction());
  json.key("displayAction");
  WriteAction(json, item.displayAction());
  json.key("photosAssetIdentifier");
  WriteText(json, item.photosAssetIdentifier());
  json.endObject();
}

void WriteContent(JsonWriter& json, const Ref<TVTopShelfContent>& content) {
  // The cast gives null both for null content and for content of another class, and either is
  // written as null.
  const auto* carousel = dynamic_cast<const TVTopShelfCarouselContent*>(content.get());
  if (carousel == nullptr) return json.null();
  json.beginObject();
  json.key("style");
  json.string(TVTopShelfCarouselContentStyleName(carousel->style()));
  json.key("items");
  json.beginArray();
  if (carousel->items()) {
    for (const id& object : carousel->items()->objects()) {
      // Items are of exactly that class but for a subclass, which the walk over the classes finds.
      const NSObject* value = object.get();
      if (typeid(*value) == typeid(TVTopShelfCarouselItem)) {
        WriteItem(json, static_cast<const TVTopShelfCarouselItem&>(*value));
      } else if (const auto* item = dynamic_cast<const TVTopShelfCarouselItem*>(value)) {
        WriteItem(json, *item);
      }
    }
  }
  json.endArray();
  json.endObject();
}

void WriteResult(JsonWriter& json, const TVTopShelfActionResult& result) {
  json.beginObject();
  json.key("success");
  json.boolean(result.success());
  json.key("contentChange");
  // A missing update is null, but an update that removes nothing is an object with an empty array,
  // so the host can tell the two apart.
  if (const Ref<TVTopShelfContentUpdate>& update = result.contentChange()) {
    json.beginObject();
    json.key("itemIdentifiersToRemove");
    json.beginArray();
    if (const Ref<NSSet>& remove = update->itemIdentifiersToRemove()) {
      for (const id& object : remove->allObjects()) {
        if (const auto* identifier = dynamic_cast<const NSString*>(object.get()))
          json.string(identifier->UTF8String());
      }
    }
    json.endArray();
    json.endObject();
  } else {
    json.null();
  }
  json.endObject();
}

// A member of the wrong type counts as absent.
Ref<NSString> StringMember(const Json& request, const char* name) {
  auto found = request.find(name);
  if (found == request.end() || !found->is_string()) return nullptr;
  return NSString::string(found->get_ref<const std::string&>());
}

// Only string values are passed on.
Ref<NSDictionary> UserInfoMember(const Json& request, const char* name) {
  auto found = request.find(name);
  if (found == request.end() || !found->is_object()) return nullptr;
  Ref<NSMutableDictionary> userInfo = NSMutableDictionary::dictionary();
  for (auto member = found->begin(); member != found->end(); ++member) {
    if (member->is_string())
      userInfo->setObject(NSString::string(member->get_ref<const std::string&>()), member.key());
  }
  // An object without string values gives an empty dictionary here, while an absent one gave null
  // above.
  return userInfo->copy();
}

std::string CustomActionAnswer(const Ref<TVTopShelfContentProvider>& provider,
                               const Json& request) {
  auto* delegate = dynamic_cast<TVTopShelfCustomActionPerformingDelegate*>(provider.get());
  if (delegate == nullptr) return ExtensionErrorAnswer("the extension performs no custom actions");
  Ref<NSString> urlText = StringMember(request, "url");
  // A missing or unparsable URL goes to the delegate as null; it is not refused here.
  Ref<NSURL> url = urlText ? NSURL::URLWithString(*urlText) : nullptr;
  Ref<TVTopShelfActionResult> result;
  delegate->performCustomActionWithURL(
      url, UserInfoMember(request, "actionUserInfo"), StringMember(request, "itemIdentifier"),
      UserInfoMember(request, "itemUserInfo"), [&](Ref<TVTopShelfActionResult> answered) {
        // The first non-null result stands; a null one leaves the place open for a later call. It
        // has to come before performCustomActionWithURL returns, as result is read right after.
        if (!result) result = std::move(answered);
      });
  if (!result) return ExtensionErrorAnswer("the extension gave no result for the custom action");
  JsonWriter json;
  json.beginObject();
  json.key("result");
  WriteResult(json, *result);
  json.endObject();
  return json.take();
}

// Skips whitespace, then the token: " :x" with ":" leaves "x". On failure *rest stays as it was,
// and substr stops at the end, so a line shorter than the token simply fails to match.
bool SkipToken(std::string_view* rest, std::string_view token) {
  std::size_t start = rest->find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || rest->substr(start, token.size()) != token) return false;
  rest->remove_prefix(start + token.size());
  return true;
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// The view is a local copy that each token shortens. A line with a second member fails at the last
// token, where "," stands instead of "}", and takes the JSON library's path.
bool IsPlainContentRequest(std::string_view line) {
  for (std::string_view token : {"{", "\"request\"", ":", "\"loadTopShelfContent\"", "}"}) {
    if (!SkipToken(&line, token)) return false;
  }
  return IsBlank(line);
}

std::string ExtensionErrorAnswer(const std::string& message) {
  JsonWriter json;
  json.beginObject();
  json.key("error");
  json.string(message);
  json.endObject();
  return json.take();
}

std::optional<std::string> ExtensionRequestHandler::answer(std::string_view line) {
  std::string_view written = answerLine(line);
  // A line that is not blank gives at least the newline, so an empty view means a blank line, and
  // remove_suffix(1) below has a byte to remove.
  if (written.empty()) return std::nullopt;
  written.remove_suffix(1);
  return std::string(written);
}

std::string_view ExtensionRequestHandler::answerLine(std::string_view line) {
  json_.clear();
  if (!write(line)) return {};
  json_.raw("\n");
  return json_.text();
}

bool ExtensionRequestHandler::write(std::string_view line) {
  if (IsBlank(line)) return false;
  // The host's own request skips the JSON library's tree of the line.
  if (IsPlainContentRequest(line)) {
    loadContent();
    return true;
  }
  Json request;
  std::string error;
  if (!ParseJson(line, &request, &error)) {
    json_.raw(ExtensionErrorAnswer("malformed request: " + error));
    return true;
  }
  if (!request.is_object()) {
    json_.raw(ExtensionErrorAnswer("a request must be a JSON object"));
    return true;
  }
  Ref<NSString> name = StringMember(request, "request");
  if (!name) {
    json_.raw(ExtensionErrorAnswer("the request has no \"request\" string"));
    return true;
  }

  if (name->UTF8String() == "loadTopShelfContent") {
    loadContent();
  } else if (name->UTF8String() == "performCustomAction") {
    json_.raw(CustomActionAnswer(provider_, request));
  } else {
    json_.raw(ExtensionErrorAnswer("unknown request \"" + name->UTF8String() + "\""));
  }
  return true;
}

void ExtensionRequestHandler::loadContent() {
  // Captures small enough that neither function allocates.
  struct Answer {
    Ref<TVTopShelfContent> content;
    bool given = false;
  } answer;
  auto load = [this, &answer] {
    provider_->loadTopShelfContentWithCompletionHandler([&answer](Ref<TVTopShelfContent> content) {
      // The first answer counts, even a null one: given tells null content, answered as
      // {"content":null}, from no answer at all, which is an error.
      if (answer.given) return;
      answer.given = true;
      answer.content = std::move(content);
    });
  };
  // Without a provider nothing runs, and a bracket that does not call its work leaves given false;
  // both end in the error below.
  if (provider_ && bracket_) {
    bracket_(load);
  } else if (provider_) {
    load();
  }
  if (!answer.given) {
    json_.raw(ExtensionErrorAnswer("the extension gave no content answer"));
    return;
  }
  json_.reserve(kContentAnswerRoom);
  json_.beginObject();
  json_.key("content");
  WriteContent(json_, answer.content);
  json_.endObject();
}
