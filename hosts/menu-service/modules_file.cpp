/*
 * Turns JSON text into runtime objects in three steps: parse, check against the class table,
 * build. Each function sets *error on every path, to an empty string on success, so callers test
 * that string and must pass a valid pointer.
 */
#include "hosts/menu-service/modules_file.h"

#include <exception>

#include "hosts/menu-service/service_classes.h"
#include "lib/json_input.h"

namespace {

// Checks the whole document before making any object, so one bad module means none are returned.
// MakeModule checks again and resets *error, which stays empty for a document that passed.
std::vector<Ref<RTObject>> ModulesOf(const nlohmann::json& document, std::string* error) {
  *error = ModulesDocumentProblem(document);
  if (!error->empty()) return {};
  std::vector<Ref<RTObject>> modules;
  for (const nlohmann::json& description : document["modules"])
    modules.push_back(MakeModule(description, error));
  return modules;
}

}  // namespace

Ref<RTObject> MakeModule(const nlohmann::json& description, std::string* error) {
  *error = ModuleDescriptionProblem(description);
  if (!error->empty()) return nullptr;
  return MakeServiceObject(description["class"].get<std::string>(), description);
}

Ref<RTObject> ParseModuleLine(std::string_view line, std::string* error) {
  nlohmann::json description;
  std::string reason;
  if (!ParseJson(line, &description, &reason)) {
    *error = "malformed JSON: " + reason;
    return nullptr;
  }
  // Serve has no handler of its own, so an exception let through here would end the service over a
  // single line.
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
  // Only a parsing or checking reason gets the path in front; a reading failure has returned above
  // with its own text.
  if (!error->empty()) *error = path + ": " + *error;
  return modules;
}
