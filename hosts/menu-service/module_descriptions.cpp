/*
 * Holds the table of classes a screen description may name and checks parsed JSON against it. A
 * problem is returned as text, empty meaning fit, and the document check applies the module check
 * to each element, stopping at the first problem.
 */
#include "hosts/menu-service/module_descriptions.h"

const std::vector<ServiceClass>& ServiceClasses() {
  // Built on the first call and kept until exit, so pointers from FindServiceClass stay valid. An
  // objectClass must name another row here, and the links must not form a cycle, as
  // MakeServiceObject recurses along them.
  static const std::vector<ServiceClass> classes = {
      {"QorlPeoplePickerPersonModule",
       {{"selected", "B", nullptr}, {"user", "@", "TVPeoplePickerUser"}}},
      {"TVPeoplePickerUser", {{"firstName", "@", nullptr}, {"lastName", "@", nullptr}}},
      {"QorlNowPlayingModule", {{"buttonViewController", "@", "QorlButtonViewController"}}},
      {"QorlButtonViewController", {{"titleText", "@", nullptr}, {"secondaryText", "@", nullptr}}},
  };
  return classes;
}

const ServiceClass* FindServiceClass(const std::string& name) {
  for (const ServiceClass& cls : ServiceClasses()) {
    if (name == cls.name) return &cls;
  }
  return nullptr;
}

std::string ModuleDescriptionProblem(const nlohmann::json& description) {
  auto className = description.is_object() ? description.find("class") : description.end();
  if (!description.is_object() || className == description.end() || !className->is_string())
    return kNoClassReason;
  if (FindServiceClass(className->get<std::string>()) == nullptr)
    return "unknown class " + className->get<std::string>();
  return {};
}

std::string ModulesDocumentProblem(const nlohmann::json& document) {
  if (!document.is_object() || !document.contains("modules") || !document["modules"].is_array()) {
    return "malformed: expected an object with a \"modules\" array";
  }
  std::size_t index = 0;
  for (const nlohmann::json& description : document["modules"]) {
    std::string problem = ModuleDescriptionProblem(description);
    // Compares the text, not the pointer. The general reason is replaced by one with the position,
    // counted from 0: a good module followed by {} reports module 1.
    if (problem == kNoClassReason)
      return "malformed: module " + std::to_string(index) + " has no \"class\" string";
    if (!problem.empty()) return problem;
    ++index;
  }
  return {};
}
