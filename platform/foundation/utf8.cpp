#include "platform/foundation/utf8.h"

#include <cstdint>
#include <cstring>

Utf8Sequence ReadUtf8Sequence(std::string_view text, std::size_t at) {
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

std::size_t AsciiPrefixLength(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (std::uint64_t bytes; i + 8 <= text.size(); i += 8) {
    std::memcpy(&bytes, text.data() + i, sizeof bytes);
    if (bytes & kHighBits) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = AsciiPrefixLength(text);
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // most text is ASCII
      ++i;
      continue;
    }
    Utf8Sequence sequence = ReadUtf8Sequence(text, i);
    if (!sequence.valid) return false;
    i += sequence.length;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Utf8Sequence sequence = ReadUtf8Sequence(text, i);
    if (sequence.valid) {
      out.append(text.substr(i, sequence.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += sequence.length;
  }
  return out;
}
