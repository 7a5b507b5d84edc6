#include "platform/extension/json_writer.h"

#include <array>
#include <cstdint>
#include <cstring>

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
// as \u00XX for the others.
void AppendEscape(std::string* out, std::uint8_t c) {
  switch (c) {
    case '"': *out += "\\\""; return;
    case '\\': *out += "\\\\"; return;
    case '\b': *out += "\\b"; return;
    case '\t': *out += "\\t"; return;
    case '\n': *out += "\\n"; return;
    case '\f': *out += "\\f"; return;
    case '\r': *out += "\\r"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out->append(escape, sizeof escape);
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// True when none of the eight bytes needs a look of its own: no byte past ASCII, no control
// character, no quotation mark and no backslash.
bool AllPlain(std::uint64_t bytes) {
  auto hasZero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighBits) != 0; };
  bool below0x20 = ((bytes - kOnes * 0x20) & ~bytes & kHighBits) != 0;
  return (bytes & kHighBits) == 0 && !below0x20 && !hasZero(bytes ^ (kOnes * '"')) && !hasZero(bytes ^ (kOnes * '\\'));
}

// The end of the run of plain bytes that starts at `at`, eight bytes at a time while it lasts.
std::size_t PlainRunEnd(std::string_view text, std::size_t at) {
  while (at + 8 <= text.size()) {
    std::uint64_t bytes;
    std::memcpy(&bytes, text.data() + at, sizeof bytes);
    if (!AllPlain(bytes)) break;
    at += 8;
  }
  while (at < text.size() && kPlainBytes[static_cast<std::uint8_t>(text[at])]) ++at;
  return at;
}

std::uint64_t EightBytes(const char* at) {
  std::uint64_t bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return bytes;
}

// True when every byte stands as it is, which most texts of an answer do. A text of eight bytes
// or more is looked at eight bytes at a time, its last eight (which may overlap the ones before)
// in one more look.
bool IsPlain(std::string_view text) {
  const std::size_t size = text.size();
  if (size < 8) {
    for (char c : text) {
      if (!kPlainBytes[static_cast<std::uint8_t>(c)]) return false;
    }
    return true;
  }
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    if (!AllPlain(EightBytes(text.data() + at))) return false;
  }
  return AllPlain(EightBytes(text.data() + size - 8));
}

// Runs of plain bytes in one piece, escapes and U+FFFD between them.
void AppendEscaped(std::string* out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t plain = at;
    at = PlainRunEnd(text, at);
    out->append(text.data() + plain, at - plain);
    if (at == text.size()) break;

    const auto c = static_cast<std::uint8_t>(text[at]);
    if (c < 0x80) {
      AppendEscape(out, c);
      ++at;
      continue;
    }
    Utf8Sequence sequence = ReadUtf8Sequence(text, at);
    if (sequence.valid) {
      out->append(text.data() + at, sequence.length);
    } else {
      out->append(kReplacementCharacter);
    }
    at += sequence.length;
  }
}

}  // namespace

void AppendJsonStringContents(std::string* out, std::string_view text) {
  if (IsPlain(text)) {
    out->append(text.data(), text.size());
  } else {
    AppendEscaped(out, text);
  }
}

void JsonWriter::beforeValue() {
  if (afterValue_) out_ += ',';
  afterValue_ = true;
}

void JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  afterValue_ = false;
}

void JsonWriter::endObject() {
  out_ += '}';
  afterValue_ = true;
}

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  afterValue_ = false;
}

void JsonWriter::endArray() {
  out_ += ']';
  afterValue_ = true;
}

void JsonWriter::key(JsonName name) {
  if (afterValue_) out_ += ',';
  out_ += '"';
  out_.append(name.text());
  out_ += "\":";
  afterValue_ = false;
}

void JsonWriter::escapedKey(std::string_view name) {
  if (afterValue_) out_ += ',';
  out_ += '"';
  AppendJsonStringContents(&out_, name);
  out_ += "\":";
  afterValue_ = false;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  out_ += '"';
  AppendJsonStringContents(&out_, text);
  out_ += '"';
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

std::string JsonWriter::take() {
  std::string text;
  text.swap(out_);
  afterValue_ = false;
  return text;
}
