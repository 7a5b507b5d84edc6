// The modules file: the screen the service shows, as JSON, read as a stream within a bound.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "platform/runtime.h"

// A modules file larger than this is refused unread.
constexpr std::size_t kMaxModulesFileSize = 16 * 1024 * 1024;
// Arrays and objects nested deeper than this are refused.
constexpr int kMaxModulesNesting = 512;

// The modules of the screen, in order; empty with *error set when the text cannot serve
// ("malformed JSON: ...", "malformed: ...", "unknown class ..."). The service's classes must be
// registered. Never throws.
std::vector<Ref<RTObject>> ParseModules(std::istream& text, std::string* error);

// The same from a file, read at most kMaxModulesFileSize bytes: "cannot read: ..." when it
// cannot be read (a folder among them), "too large: ..." past the bound.
std::vector<Ref<RTObject>> ReadModulesFile(const std::string& path, std::string* error);
