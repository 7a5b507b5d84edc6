// Compact JSON written straight into one string, for the host's answer lines: members in the
// order they are written, no spaces, and text kept as UTF-8 with every invalid byte sequence
// written as U+FFFD.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

// Appends the text as the inside of a JSON string: the quotation mark, the backslash and the
// control characters escaped, everything else as it is. Each invalid UTF-8 sequence (as much of
// it as could still have begun a character, at least one byte) becomes one U+FFFD.
void AppendJsonStringContents(std::string* out, std::string_view text);

// A member name the host spells itself, checked when the program is compiled to need no escape
// (printable ASCII but the quotation mark and the backslash), so that it is written as it is.
class JsonName {
 public:
  consteval JsonName(const char* text) : JsonName(std::string_view(text)) {}
  consteval JsonName(std::string_view text) : text_(text) {
    for (char c : text) {
      // Not a constant expression, so a name that would need an escape does not compile.
      if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) throw "a JSON name that needs an escape";
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Writes values one after another; the commas between members and elements come by themselves.
class JsonWriter {
 public:
  // These are in the header, so that each call is a few stores where it stands: a name's length
  // is then known where it is written.
  void beginObject() {
    beforeValue();
    put('{');
    afterValue_ = false;
  }
  void endObject() {
    put('}');
    afterValue_ = true;
  }
  void beginArray() {
    beforeValue();
    put('[');
    afterValue_ = false;
  }
  void endArray() {
    put(']');
    afterValue_ = true;
  }
  // The name of the object's next member, whose value is written next.
  void key(JsonName name) {
    const std::string_view text = name.text();
    char* at = room(text.size() + 4);
    if (afterValue_) *at++ = ',';
    *at++ = '"';
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    *at++ = '"';
    *at++ = ':';
    written(at);
    afterValue_ = false;
  }
  // The same for a name from elsewhere, escaped as a string is.
  void escapedKey(std::string_view name);
  void string(std::string_view text) {
    quoted(text);
    afterValue_ = true;
  }
  void null();
  void boolean(bool value);

  // Text written as it is, such as another writer's whole answer or the newline that ends a line.
  void raw(std::string_view text);

  // Room for an answer of about this many bytes, made at once.
  void reserve(std::size_t bytes);

  // What has been written so far, valid until the next change.
  std::string_view text() const { return std::string_view(out_.data(), used_); }
  // Empty again; the room stays for the next answer (unless some answer made it very large).
  void clear();
  // What has been written; the writer is empty afterwards.
  std::string take();

 private:
  // The next `bytes` bytes of the answer, to be filled and then counted by written().
  char* room(std::size_t bytes) {
    if (out_.size() - used_ < bytes) grow(bytes);
    return out_.data() + used_;
  }
  void grow(std::size_t bytes);
  void written(char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }
  void put(char c) {
    char* at = room(1);
    *at = c;
    written(at + 1);
  }
  void beforeValue() {
    if (afterValue_) put(',');
    afterValue_ = true;
  }
  void quoted(std::string_view text);

  // out_ is sized to its room, which is made (and cleared) only when it grows; the first used_
  // bytes are the answer so far. Bytes are put in place, with one look at the room per piece.
  std::string out_;
  std::size_t used_ = 0;
  // A value or a closing bracket was the last thing written, so the next value needs a comma.
  bool afterValue_ = false;
};
