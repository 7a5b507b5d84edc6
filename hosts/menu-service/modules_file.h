// The modules file: the screen the service shows, as JSON from outside, read within the bounds
// every host keeps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime.h"

// One module object (an element of the file's "modules"): null with *error set when it is no
// object with a "class" string ("malformed: ...") or names an unknown class ("unknown class
// ..."). The service's classes must be registered.
Ref<RTObject> MakeModule(const nlohmann::json& description, std::string* error);

// The same from one line of JSON text, as --serve reads them ("malformed JSON: ..." too).
// Never throws.
Ref<RTObject> ParseModuleLine(std::string_view line, std::string* error);

// The modules of the screen, in order; empty with *error set when the text cannot serve
// ("malformed JSON: ...", "malformed: ...", "unknown class ..."). The service's classes must be
// registered. Never throws.
std::vector<Ref<RTObject>> ParseModules(std::string_view text, std::string* error);

// The same from a file of at most 16 MiB, refused past that without being read whole. A file
// that cannot be read (a folder among them) gives the reading's own reason, which names the
// file; a text that cannot serve gives "PATH: " and the reason above.
std::vector<Ref<RTObject>> ReadModulesFile(const std::string& path, std::string* error);
