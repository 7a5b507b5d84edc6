// The service's classes as plain data, and the rules a module description (an element of a
// modules file's "modules", or one line of --serve) must follow. No object runtime here: the
// home screen checks its modules file by the same rules.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct ServiceMember {
  const char* name;
  const char* typeCode;     // "B" or "@"
  const char* objectClass;  // for an "@" member holding one of the service's objects; else null
};

struct ServiceClass {
  const char* name;
  std::vector<ServiceMember> members;
};

// QorlPeoplePickerPersonModule, TVPeoplePickerUser, QorlNowPlayingModule and
// QorlButtonViewController with their members.
const std::vector<ServiceClass>& ServiceClasses();
// Null when the name is none of the service's classes.
const ServiceClass* FindServiceClass(const std::string& name);

// What makes a module description unfit to serve, or empty: no object with a "class" string
// (kNoClassReason), or a class the service does not have ("unknown class NAME").
inline constexpr const char* kNoClassReason =
    "malformed: expected a module object with a \"class\" string";
std::string ModuleDescriptionProblem(const nlohmann::json& description);

// The same for a whole modules file's document, naming the module ("malformed: module N has
// no \"class\" string").
std::string ModulesDocumentProblem(const nlohmann::json& document);
