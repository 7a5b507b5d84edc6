// UTF-8 as the object library reads it: well-formed sequences only (no overlong forms, no
// surrogates, nothing past U+10FFFF). The one place that knows the ranges; strings, the
// formatter, the property-list writer and the hosts' JSON writer all ask it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct Utf8Sequence {
  std::size_t length;  // at least 1
  bool valid;
};

// The sequence that begins at text[at] (at < text.size()). A valid one is as long as its
// character; an invalid one is as long as its longest beginning that could still have been a
// character (the "maximal subpart" that one U+FFFD replaces), and at least one byte long.
// Inline: the writers call it for every character that is not ASCII.
inline Utf8Sequence ReadUtf8Sequence(std::string_view text, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  if (lead < 0x80) return {1, true};
  std::size_t following = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    following = 1;
  } else if (lead == 0xE0) {
    following = 2;
    low = 0xA0;  // overlong below
  } else if (lead == 0xED) {
    following = 2;
    high = 0x9F;  // surrogates above
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    following = 2;
  } else if (lead == 0xF0) {
    following = 3;
    low = 0x90;  // overlong below
  } else if (lead == 0xF4) {
    following = 3;
    high = 0x8F;  // past U+10FFFF above
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    following = 3;
  } else {
    return {1, false};
  }
  for (std::size_t length = 1; length <= following; ++length) {
    if (at + length >= text.size()) return {length, false};
    const auto next = static_cast<std::uint8_t>(text[at + length]);
    if (next < low || next > high) return {length, false};
    low = 0x80;
    high = 0xBF;
  }
  return {following + 1, true};
}

bool IsValidUtf8(std::string_view text);

// Each invalid sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);
