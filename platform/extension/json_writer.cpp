#include "platform/extension/json_writer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/foundation/utf8.h"

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Bytes that stand in a JSON string as they are: printable ASCII but the quotation mark and the
// backslash. A table, since every byte of every answer is looked at.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The quotation mark, the backslash and the control characters, in the short forms JSON has and
// as \u00XX for the others; returns the end of what it wrote (at most six bytes).
char* WriteEscape(char* out, std::uint8_t c) {
  char letter = 0;
  switch (c) {
    case '"': letter = '"'; break;
    case '\\': letter = '\\'; break;
    case '\b': letter = 'b'; break;
    case '\t': letter = 't'; break;
    case '\n': letter = 'n'; break;
    case '\f': letter = 'f'; break;
    case '\r': letter = 'r'; break;
    default: break;
  }
  *out++ = '\\';
  if (letter != 0) {
    *out++ = letter;
    return out;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = 'u';
  *out++ = '0';
  *out++ = '0';
  *out++ = kHex[c >> 4];
  *out++ = kHex[c & 0xF];
  return out;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// True when none of the eight bytes needs a look of its own: no byte past ASCII, no control
// character, no quotation mark and no backslash. A byte below 0x20 or past 0x7F, and a byte that
// is zero once the quotation mark or the backslash is taken out, sets its high bit in one of the
// differences; a borrow can only set more of them, so a text found plain is plain.
bool AllPlain(std::uint64_t bytes) {
  std::uint64_t marks = (bytes - kOnes * 0x20) | bytes | ((bytes ^ (kOnes * '"')) - kOnes) |
                        ((bytes ^ (kOnes * '\\')) - kOnes);
  return (marks & kHighBits) == 0;
}

std::uint64_t EightBytes(const char* at) {
  std::uint64_t bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return bytes;
}

#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;

// One bit for each of the sixteen bytes that needs a look of its own. Compared as signed bytes,
// everything past ASCII is below 0x20 too.
unsigned SpecialBytes(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i marks = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                                     _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(marks));
}
#endif

// How many bytes from `at` on stand in a JSON string as they are. Texts of a block or more are
// looked at a block at a time, their last bytes in one look at the text's last block, which may
// overlap those before; shorter ones eight bytes at a time, then byte by byte.
std::size_t PlainRun(std::string_view text, std::size_t at) {
  const char* data = text.data();
  const std::size_t size = text.size();
  const std::size_t start = at;
#if defined(__SSE2__)
  if (size >= kBlock) {
    for (; at + kBlock <= size; at += kBlock) {
      if (unsigned special = SpecialBytes(data + at)) return at - start + __builtin_ctz(special);
    }
    if (at == size) return at - start;
    // The bits of the bytes before `at` are shifted out.
    unsigned special = SpecialBytes(data + size - kBlock) >> (kBlock - (size - at));
    return special == 0 ? size - start : at - start + __builtin_ctz(special);
  }
#endif
  while (at + 8 <= size && AllPlain(EightBytes(data + at))) at += 8;
  while (at < size && kPlainBytes[static_cast<std::uint8_t>(data[at])]) ++at;
  return at - start;
}

// The most one byte of text can become: a control character's \u00XX.
constexpr std::size_t kMaxEscapedBytes = 6;

// Writes the inside of the JSON string for `text` at `out`, which has room for kMaxEscapedBytes
// per byte of text (an invalid byte's U+FFFD takes three); returns the end of what it wrote.
char* WriteContents(char* out, std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t at = 0;
#if defined(__SSE2__)
  // Most texts are plain from their first byte to their last: while they are, each block is
  // stored as it is looked at, the last one overlapping those before (which it writes again
  // with the same bytes), so that no copy of its own follows. The room of kMaxEscapedBytes a
  // byte holds every block.
  if (size >= kBlock) {
    for (; at + kBlock <= size; at += kBlock) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      if (SpecialBytes(data + at) != 0) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), block);
    }
    if (at == size) return out + size;
    if (at + kBlock > size && SpecialBytes(data + size - kBlock) == 0) {
      const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + size - kBlock));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size - kBlock), last);
      return out + size;
    }
    out += at;
  }
#endif
  while (at < size) {
    const std::size_t plain = PlainRun(text, at);
    std::memcpy(out, data + at, plain);
    out += plain;
    at += plain;
    if (at == size) break;
    const auto c = static_cast<std::uint8_t>(data[at]);
    if (c < 0x80) {
      out = WriteEscape(out, c);
      ++at;
    } else {
      Utf8Sequence sequence = ReadUtf8Sequence(text, at);
      if (sequence.valid) {
        std::memcpy(out, data + at, sequence.length);
        out += sequence.length;
      } else {
        std::memcpy(out, kReplacementCharacter.data(), kReplacementCharacter.size());
        out += kReplacementCharacter.size();
      }
      at += sequence.length;
    }
  }
  return out;
}

// An answer's room past this is not kept for the next one.
constexpr std::size_t kKeptRoom = 1 << 16;

}  // namespace

void AppendJsonStringContents(std::string* out, std::string_view text) {
  const std::size_t start = out->size();
  out->resize(start + kMaxEscapedBytes * text.size());
  char* end = WriteContents(out->data() + start, text);
  out->resize(static_cast<std::size_t>(end - out->data()));
}

void JsonWriter::reserve(std::size_t bytes) {
  if (out_.size() < bytes) out_.resize(bytes);
}

void JsonWriter::grow(std::size_t bytes) {
  out_.resize(std::max(out_.size() * 2, used_ + bytes));
}

void JsonWriter::raw(std::string_view text) {
  char* at = room(text.size());
  std::memcpy(at, text.data(), text.size());
  written(at + text.size());
}

// The text in quotation marks, escaped, with the comma before it when one is due.
void JsonWriter::quoted(std::string_view text) {
  char* at = room(text.size() * kMaxEscapedBytes + 3);
  if (afterValue_) *at++ = ',';
  *at++ = '"';
  at = WriteContents(at, text);
  *at++ = '"';
  written(at);
}

void JsonWriter::escapedKey(std::string_view name) {
  quoted(name);
  put(':');
  afterValue_ = false;
}

void JsonWriter::null() {
  beforeValue();
  raw("null");
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  raw(value ? "true" : "false");
}

void JsonWriter::clear() {
  used_ = 0;
  afterValue_ = false;
  if (out_.size() > kKeptRoom) std::string().swap(out_);
}

std::string JsonWriter::take() {
  out_.resize(used_);
  std::string text;
  text.swap(out_);
  used_ = 0;
  afterValue_ = false;
  return text;
}
