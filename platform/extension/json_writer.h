// Compact JSON written straight into one string, for the host's answer lines: members in the
// order they are written, no spaces, and text kept as UTF-8 with every invalid byte sequence
// written as U+FFFD.
#pragma once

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
  JsonWriter() = default;
  // Writes into `room`, emptied first, whose capacity is kept.
  explicit JsonWriter(std::string room) : out_(std::move(room)) { out_.clear(); }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The name of the object's next member, whose value is written next.
  void key(JsonName name);
  // The same for a name from elsewhere, escaped as a string is.
  void escapedKey(std::string_view name);
  void string(std::string_view text);
  void null();
  void boolean(bool value);

  // Room for an answer of about this many bytes, made at once.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // What has been written; the writer is empty afterwards.
  std::string take();

 private:
  void beforeValue();

  std::string out_;
  // A value or a closing bracket was the last thing written, so the next value needs a comma.
  bool afterValue_ = false;
};
