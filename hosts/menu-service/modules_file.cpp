/*
 * Turns JSON text into the runtime objects that stand for a screen's modules. ReadModulesFile
 * reads the text and hands it to ParseModules, which parses it and passes the document to
 * ModulesOf, where MakeServiceObject builds the objects. One bad module empties the whole result,
 * and the reason travels back through the shared error string.
 */
#include "hosts/menu-service/modules_file.h"

#include <exception>

#include "platform/json_input.h"
#include "hosts/menu-service/service_classes.h"

namespace {

std::vector<Ref<RTObject>> ModulesOf(const nlohmann::json& document, std::string* error) {
  // The const operator[] needs a key that exists, so contains is tested before it.
  if (!document.is_object() || !document.contains("modules") || !document["modules"].is_array()) {
    *error = "malformed: expected an object with a \"modules\" array";
    return {};
  }
  std::vector<Ref<RTObject>> modules;
  std::size_t index = 0;
  for (const nlohmann::json& description : document["modules"]) {
    auto className = description.is_object() ? description.find("class") : description.end();
    // The iterator is dereferenced last, once it is known to point at a member.
    if (!description.is_object() || className == description.end() || !className->is_string()) {
      *error = "malformed: module " + std::to_string(index) + " has no \"class\" string";
      return {};
    }
    Ref<RTObject> module = MakeServiceObject(className->get<std::string>(), description);
    if (!module) {
      *error = "unknown class " + className->get<std::string>();
      return {};
    }
    modules.push_back(std::move(module));
    ++index;
  }
  return modules;
}

}  // namespace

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
  // The error string alone tells failure from an empty but valid modules array, so the caller must
  // pass it in empty.
  if (!error->empty()) *error = path + ": " + *error;
  return modules;
}
