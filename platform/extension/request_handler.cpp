#include "request_handler.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

std::string Dump(const Json& value) {
  // What the host writes is UTF-8; bytes that are not become U+FFFD.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json Text(const Ref<NSString>& text) {
  return text ? Json(text->UTF8String()) : Json(nullptr);
}

Json ActionJson(const Ref<TVTopShelfAction>& action) {
  if (!action) return nullptr;
  Json json = Json::object();
  json["type"] = As<TVTopShelfCustomAction>(std::static_pointer_cast<NSObject>(action)) ? "custom" : "url";
  json["url"] = Text(absoluteString(action->URL()));
  json["title"] = Text(action->title());
  return json;
}

Json UserInfoJson(const Ref<NSDictionary>& userInfo) {
  Json json = Json::object();
  json["VantrellMemoryIdentifierKey"] = nullptr;
  if (userInfo) {
    for (const NSDictionary::Entry& entry : userInfo->entries()) {
      if (auto value = As<NSString>(entry.value)) json[entry.key->UTF8String()] = value->UTF8String();
    }
  }
  return json;
}

Json ItemJson(const TVTopShelfCarouselItem& item) {
  Json json = Json::object();
  json["identifier"] = Text(item.identifier());
  json["title"] = Text(item.title());
  json["contextTitle"] = Text(item.contextTitle());
  json["userInfo"] = UserInfoJson(item.userInfo());
  json["playAction"] = ActionJson(item.playAction());
  json["displayAction"] = ActionJson(item.displayAction());
  json["photosAssetIdentifier"] = Text(item.photosAssetIdentifier());
  return json;
}

Json ContentJson(const Ref<TVTopShelfContent>& content) {
  auto carousel = As<TVTopShelfCarouselContent>(content);
  if (!carousel) return nullptr;
  Json items = Json::array();
  for (const id& object : carousel->items()->objects()) {
    if (auto item = As<TVTopShelfCarouselItem>(object)) items.push_back(ItemJson(*item));
  }
  Json json = Json::object();
  json["style"] = TVTopShelfCarouselContentStyleName(carousel->style());
  json["items"] = std::move(items);
  return json;
}

Json ResultJson(const TVTopShelfActionResult& result) {
  Json json = Json::object();
  json["success"] = result.success();
  Json change = nullptr;
  if (const Ref<TVTopShelfContentUpdate>& update = result.contentChange()) {
    Json identifiers = Json::array();
    if (const Ref<NSSet>& remove = update->itemIdentifiersToRemove()) {
      for (const id& object : remove->allObjects()) {
        if (auto identifier = As<NSString>(object)) identifiers.push_back(identifier->UTF8String());
      }
    }
    change = Json::object();
    change["itemIdentifiersToRemove"] = std::move(identifiers);
  }
  json["contentChange"] = std::move(change);
  return json;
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
    if (member->is_string()) userInfo->setObject(NSString::string(member->get_ref<const std::string&>()), member.key());
  }
  return userInfo->copy();
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::string ExtensionErrorAnswer(const std::string& message) {
  Json json = Json::object();
  json["error"] = message;
  return Dump(json);
}

std::optional<std::string> ExtensionRequestHandler::answer(std::string_view line) {
  if (IsBlank(line)) return std::nullopt;
  Json request;
  try {
    request = Json::parse(line.begin(), line.end());
  } catch (const Json::parse_error& error) {
    return ExtensionErrorAnswer(std::string("malformed request: ") + error.what());
  }
  if (!request.is_object()) return ExtensionErrorAnswer("a request must be a JSON object");
  Ref<NSString> name = StringMember(request, "request");
  if (!name) return ExtensionErrorAnswer("the request has no \"request\" string");

  if (name->UTF8String() == "loadTopShelfContent") return loadContent();

  if (name->UTF8String() == "performCustomAction") {
    auto* delegate = dynamic_cast<TVTopShelfCustomActionPerformingDelegate*>(provider_.get());
    if (delegate == nullptr) return ExtensionErrorAnswer("the extension performs no custom actions");
    Ref<NSString> urlText = StringMember(request, "url");
    Ref<NSURL> url = urlText ? NSURL::URLWithString(*urlText) : nullptr;
    Ref<TVTopShelfActionResult> result;
    delegate->performCustomActionWithURL(url, UserInfoMember(request, "actionUserInfo"),
                                         StringMember(request, "itemIdentifier"), UserInfoMember(request, "itemUserInfo"),
                                         [&](Ref<TVTopShelfActionResult> answered) {
                                           if (!result) result = std::move(answered);
                                         });
    if (!result) return ExtensionErrorAnswer("the extension gave no result for the custom action");
    Json json = Json::object();
    json["result"] = ResultJson(*result);
    return Dump(json);
  }

  return ExtensionErrorAnswer("unknown request \"" + name->UTF8String() + "\"");
}

std::string ExtensionRequestHandler::loadContent() {
  Ref<TVTopShelfContent> content;
  bool answered = false;
  if (provider_) {
    provider_->loadTopShelfContentWithCompletionHandler([&](Ref<TVTopShelfContent> given) {
      if (answered) return;
      answered = true;
      content = std::move(given);
    });
  }
  if (!answered) return ExtensionErrorAnswer("the extension gave no content answer");
  Json json = Json::object();
  json["content"] = ContentJson(content);
  return Dump(json);
}
