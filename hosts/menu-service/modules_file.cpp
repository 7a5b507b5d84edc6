#include "hosts/menu-service/modules_file.h"

#include <exception>

#include "platform/json_input.h"
#include "hosts/menu-service/service_classes.h"

namespace {

constexpr const char* kNoClass = "malformed: expected a module object with a \"class\" string";

std::vector<Ref<RTObject>> ModulesOf(const nlohmann::json& document, std::string* error) {
  if (!document.is_object() || !document.contains("modules") || !document["modules"].is_array()) {
    *error = "malformed: expected an object with a \"modules\" array";
    return {};
  }
  std::vector<Ref<RTObject>> modules;
  std::size_t index = 0;
  for (const nlohmann::json& description : document["modules"]) {
    Ref<RTObject> module = MakeModule(description, error);
    if (!module) {
      if (*error == kNoClass) *error = "malformed: module " + std::to_string(index) + " has no \"class\" string";
      return {};
    }
    modules.push_back(std::move(module));
    ++index;
  }
  return modules;
}

}  // namespace

Ref<RTObject> MakeModule(const nlohmann::json& description, std::string* error) {
  auto className = description.is_object() ? description.find("class") : description.end();
  if (!description.is_object() || className == description.end() || !className->is_string()) {
    *error = kNoClass;
    return nullptr;
  }
  Ref<RTObject> module = MakeServiceObject(className->get<std::string>(), description);
  if (!module) *error = "unknown class " + className->get<std::string>();
  return module;
}

Ref<RTObject> ParseModuleLine(std::string_view line, std::string* error) {
  nlohmann::json description;
  std::string reason;
  if (!ParseJson(line, &description, &reason)) {
    *error = "malformed JSON: " + reason;
    return nullptr;
  }
  try {
    return MakeModule(description, error);
  } catch (const std::exception& failure) {
    *error = std::string("cannot serve: ") + failure.what();
    return nullptr;
  }
}

std::vector<Ref<RTObject>> ParseModules(std::string_view text, std::string* error) {
  nlohmann::json document;
  std::string reason;
  if (!ParseJson(text, &document, &reason)) {
    *error = "malformed JSON: " + reason;
    return {};
  }
  try {
    return ModulesOf(document, error);
  } catch (const std::exception& failure) {
    // Nothing above throws on a checked document; running out of memory may.
    *error = std::string("cannot serve: ") + failure.what();
    return {};
  }
}

std::vector<Ref<RTObject>> ReadModulesFile(const std::string& path, std::string* error) {
  std::string text;
  if (!ReadInputFile(path, kMaxInputFileBytes, &text, error)) return {};
  std::vector<Ref<RTObject>> modules = ParseModules(text, error);
  if (!error->empty()) *error = path + ": " + *error;
  return modules;
}
