// What vorn-mount tells the backend on its standard output (a pipe): one line a notice,
// KIND TAB NODE TAB PATH TAB REASON NEWLINE, where KIND is "mounted", "failed",
// "image-not-trusted" or "folder-not-trusted", and a backslash, tab or newline inside a field
// (a label, an image's path, the mount library's reason) is written \\, \t or \n.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/automount.h"

constexpr const char* kMounterName = "vorn-mount";
// A longer line is not one the helper writes, and is dropped; so is output past the total.
constexpr std::size_t kMounterLineMax = 64 * 1024;
constexpr std::size_t kMounterOutputMax = 1024 * 1024;

// The line of one notice, its newline included.
std::string mounter_line(const AutomountNotice& notice);
// One line without its newline. False, and *notice untouched, for anything but a whole notice.
bool mounter_parse_line(std::string_view line, AutomountNotice* notice);
