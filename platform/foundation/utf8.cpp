/*
 * Both functions walk the text sequence by sequence, and the walk ends because ReadUtf8Sequence
 * gives a length of at least 1 even for a broken sequence.
 */
#include "platform/foundation/utf8.h"

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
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
