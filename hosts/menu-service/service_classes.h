// The system-menu service's own classes, as the runtime knows them, and their objects made from
// the JSON description of a screen.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosts/menu-service/module_descriptions.h"
#include "platform/runtime.h"

// Registers the classes with the runtime; later calls do nothing.
void RegisterServiceClasses();

// An object of the named class with the members the description gives. A member that is absent
// or of the wrong JSON type stays unset (it reads as null or false); unknown members are
// ignored. Null when the class is none of the service's.
Ref<RTObject> MakeServiceObject(const std::string& className, const nlohmann::json& description);
