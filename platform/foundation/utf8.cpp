#include "platform/foundation/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

std::size_t AsciiPrefixLength(std::string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte's high bit is its mask bit.
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (high != 0) return i + __builtin_ctz(high);
  }
  if (i == text.size()) return i;
  // A text of a block or more whose blocks were all ASCII: its last bytes in one look at its
  // last block, which may overlap those before.
  if (text.size() >= 16) {
    const char* last = text.data() + text.size() - 16;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
    const unsigned high =
        static_cast<unsigned>(_mm_movemask_epi8(bytes)) >> (16 - (text.size() - i));
    return high == 0 ? text.size() : i + __builtin_ctz(high);
  }
#endif
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::uint64_t bytes = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::memcpy(&bytes, text.data() + i, sizeof bytes);
    if (bytes & kHighBits) break;
  }
  // A text of eight bytes or more whose words were all ASCII: its last few bytes in one look at
  // its last eight, which may overlap those before.
  if (i + 8 > text.size() && text.size() >= 8) {
    std::memcpy(&bytes, text.data() + text.size() - 8, sizeof bytes);
    if (!(bytes & kHighBits)) return text.size();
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
      // One mark stands for the whole broken piece: E2 82 41 becomes U+FFFD, then A.
      out += "\xEF\xBF\xBD";
    }
    i += sequence.length;
  }
  return out;
}
