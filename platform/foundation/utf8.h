// UTF-8 as the object library reads it: well-formed sequences only (no overlong forms, no
// surrogates, nothing past U+10FFFF). The one place that knows the ranges; strings, the
// formatter, the property-list writer and the hosts' JSON writer all ask it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct Utf8Sequence {
  std::size_t length;  // at least 1
  bool valid;
};

// The sequence that begins at text[at] (at < text.size()). A valid one is as long as its
// character; an invalid one is as long as its longest beginning that could still have been a
// character (the "maximal subpart" that one U+FFFD replaces), and at least one byte long.
Utf8Sequence ReadUtf8Sequence(std::string_view text, std::size_t at);

// How many bytes at the front are ASCII; eight at a time, as most text is ASCII.
std::size_t AsciiPrefixLength(std::string_view text);

bool IsValidUtf8(std::string_view text);

// Each invalid sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);
