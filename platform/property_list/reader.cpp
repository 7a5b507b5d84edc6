// The XML property-list reader, format version 1.0, on expat.
//
// expat checks that the document is well-formed XML; this file checks that it is a property
// list and builds the values as the elements close. Whatever the parser and this file hold is
// wiped when freed: a request to the disk-image driver carries encryption keys.
//
// Choices where the format leaves room:
// - <date> reads as a string holding its text, which must have the format's shape
//   YYYY-MM-DDTHH:MM:SSZ (the object library has no date class; a defaults file holding a date
//   stays readable).
// - A key that a dictionary already holds is an error, not "last one wins": two readers of one
//   request must never see two different values under one key.
// - Arrays read as NSArray, dictionaries as NSDictionary: what is read is immutable, so that a
//   parse can be shared between readers (the file cache hands one to every caller).
// - Integers are decimal or 0x hexadecimal, with an optional sign, within signed 64 bits; reals
//   take what std::from_chars takes, "nan", "inf", "infinity" with an optional sign, and must
//   be within the range of a double. Integers, reals and data may have white space around them;
//   strings and keys keep theirs.
// - Comments and processing instructions are ignored, CDATA sections are text.
#include <expat.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/property_list.h"
#include "platform/property_list/parser_memory.h"

namespace {

// ---------------------------------------------------------------------------------------------
// expat's memory, wiped when freed. Each block carries its size in a header in front of it.

constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= sizeof(std::size_t));

void* WipingMalloc(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kHeader;
}

std::size_t BlockSize(void* p) {
  std::size_t size;
  std::memcpy(&size, static_cast<unsigned char*>(p) - kHeader, sizeof size);
  return size;
}

std::atomic<ParserFreeObserver> freeObserver{nullptr};

void WipingFree(void* p) {
  if (p == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
  std::size_t size = BlockSize(p) + kHeader;
  WipeMemory(block, size);
  if (ParserFreeObserver observer = freeObserver.load(std::memory_order_relaxed))
    observer(block, size);
  std::free(block);
}

// Never realloc: it could move the block and free the old one unwiped.
void* WipingRealloc(void* p, std::size_t size) {
  if (p == nullptr) return WipingMalloc(size);
  void* fresh = WipingMalloc(size);
  if (fresh == nullptr) return nullptr;
  std::size_t old = BlockSize(p);
  std::memcpy(fresh, p, old < size ? old : size);
  WipingFree(p);
  return fresh;
}

const XML_Memory_Handling_Suite kWipingMemory = {WipingMalloc, WipingRealloc, WipingFree};

// ---------------------------------------------------------------------------------------------
// Scalars

// Names and values from the document, as error messages quote them: cut short, since they are
// the input's and could be as long as it.
std::string Quoted(const char* text) {
  constexpr std::size_t kMax = 40;
  std::size_t n = std::strlen(text);
  if (n <= kMax) return text;
  while (n > kMax || (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)) --n;
  return std::string(text, n) + "...";
}

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal or 0x hexadecimal, an optional sign, within signed 64 bits.
bool ParseInteger(std::string_view text, std::int64_t& value) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  // The magnitude of INT64_MIN is one more than INT64_MAX's.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::uint64_t{INT64_MAX};
  std::uint64_t magnitude = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (magnitude > (limit - digit) / base) return false;
    magnitude = magnitude * base + digit;
  }
  value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool ParseReal(std::string_view text, double& value) {
  text = Trim(text);
  // from_chars takes a '-' but no '+'.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

int Digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The format's dates, 2024-06-01T12:00:00Z: the shape, and a day that exists on a calendar (no
// month 13, February 30 or hour 24), as other readers of the format check.
bool IsDate(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) return false;
  }
  int year = Digits(text, 0, 4);
  int month = Digits(text, 5, 2);
  int day = Digits(text, 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  return Digits(text, 11, 2) <= 23 && Digits(text, 14, 2) <= 59 && Digits(text, 17, 2) <= 59;
}

// Base64 fed piece by piece, as expat hands the text over; white space anywhere is skipped,
// padding is required.
class Base64Decoder {
 public:
  bool feed(const char* s, std::size_t n, WipedBytes& out) {
    // expat hands the text over line by line: grow geometrically, never to the exact size.
    std::size_t needed = out.size() + n / 4 * 3 + 3;
    if (needed > out.capacity())
      out.reserve(needed > 2 * out.capacity() ? needed : 2 * out.capacity());
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[i];
      if (IsXmlSpace(c)) continue;
      if (ended_) return false;  // text after the padding
      if (c == '=') {
        if (count_ < 2) return false;
        ++padding_;
        bits_ <<= 6;
      } else {
        int v = Value(c);
        if (v < 0 || padding_ > 0) return false;
        bits_ = (bits_ << 6) | static_cast<std::uint32_t>(v);
      }
      if (++count_ == 4) {
        out.push_back(static_cast<std::uint8_t>(bits_ >> 16));
        if (padding_ < 2) out.push_back(static_cast<std::uint8_t>(bits_ >> 8));
        if (padding_ < 1) out.push_back(static_cast<std::uint8_t>(bits_));
        ended_ = padding_ > 0;
        bits_ = 0;
        count_ = 0;
        padding_ = 0;
      }
    }
    return true;
  }

  bool complete() const { return count_ == 0; }

  void reset() { *this = Base64Decoder(); }

 private:
  static int Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  }

  std::uint32_t bits_ = 0;
  int count_ = 0;
  int padding_ = 0;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------------------------
// The reader

enum class Leaf { None, String, Key, Data, Date, True, False, Integer, Real };

struct LeafName {
  const char* name;
  Leaf leaf;
};

constexpr LeafName kLeaves[] = {
    {"string", Leaf::String},   {"key", Leaf::Key},   {"data", Leaf::Data},
    {"date", Leaf::Date},       {"true", Leaf::True}, {"false", Leaf::False},
    {"integer", Leaf::Integer}, {"real", Leaf::Real},
};

// The text of an integer, a real or a date is short; more is refused as it arrives instead of
// being gathered.
constexpr std::size_t kMaxScalarText = 256;

// Hands expat at most this much at a time: XML_Parse takes an int length.
constexpr std::size_t kChunk = std::size_t{1} << 30;

struct Container {
  enum class Kind { Plist, Array, Dict };
  Kind kind;
  std::vector<id> items;                // an array's values
  Ref<NSMutableDictionary> dictionary;  // a dictionary's entries
  Ref<NSString> key;                    // a dictionary's key waiting for its value
  id value;                             // the plist's one value
};

class Reader {
 public:
  explicit Reader(const PropertyListReadLimits& limits) : limits_(limits) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  ~Reader() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }

  id read(const void* bytes, std::size_t length, std::string* error) {
    id result = parse(static_cast<const char*>(bytes), length);
    if (!result && error != nullptr)
      *error = error_.empty() ? "cannot read the property list" : error_;
    return result;
  }

 private:
  id parse(const char* bytes, std::size_t length) {
    if (bytes == nullptr && length > 0) return refuse("no bytes to read");
    if (length > limits_.maxBytes) {
      return refuse("the document has " + std::to_string(length) + " bytes, more than the " +
                    std::to_string(limits_.maxBytes) + " allowed");
    }
    parser_ = XML_ParserCreate_MM(nullptr, &kWipingMemory, nullptr);
    if (parser_ == nullptr) return refuse("out of memory");
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::OnStart, &Reader::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Reader::OnText);
    XML_SetStartDoctypeDeclHandler(parser_, &Reader::OnDoctype);
    XML_SetEntityDeclHandler(parser_, &Reader::OnEntityDecl);
    XML_SetSkippedEntityHandler(parser_, &Reader::OnSkippedEntity);
    // External entities and parameter entities are never read (expat's default, said aloud).
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

    do {
      std::size_t chunk = length < kChunk ? length : kChunk;
      bool final = chunk == length;
      if (XML_Parse(parser_, bytes, static_cast<int>(chunk), final) != XML_STATUS_OK) {
        if (error_.empty()) fail(XML_ErrorString(XML_GetErrorCode(parser_)));
        return nullptr;
      }
      bytes += chunk;
      length -= chunk;
    } while (length > 0);
    if (!error_.empty()) return nullptr;
    if (!result_) return refuse("the document holds no property list");
    return result_;
  }

  id refuse(std::string reason) {
    error_ = std::move(reason);
    return nullptr;
  }

  bool failed() const { return !error_.empty(); }

  // Records the first failure, where the parser is, and stops it.
  void fail(const std::string& reason) {
    if (failed()) return;
    error_ = "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
             std::to_string(XML_GetCurrentColumnNumber(parser_) + 1) + ": " + reason;
    XML_StopParser(parser_, XML_FALSE);
  }

  // expat is C: nothing may be thrown through it.
  template <class F>
  static void Guarded(void* self, F&& f) {
    auto* reader = static_cast<Reader*>(self);
    if (reader->failed()) return;  // expat may still deliver what it had in hand
    try {
      f(*reader);
    } catch (const std::bad_alloc&) {
      reader->fail("out of memory");
    }
  }

  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    Guarded(self, [&](Reader& r) { r.start(name, attributes); });
  }
  static void XMLCALL OnEnd(void* self, const XML_Char*) {
    Guarded(self, [&](Reader& r) { r.end(); });
  }
  static void XMLCALL OnText(void* self, const XML_Char* s, int length) {
    Guarded(self, [&](Reader& r) { r.text(s, static_cast<std::size_t>(length)); });
  }
  static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                int hasInternalSubset) {
    Guarded(self, [&](Reader& r) {
      if (hasInternalSubset) r.fail("a document type declaration with an internal subset");
    });
  }
  static void XMLCALL OnEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
    Guarded(self, [&](Reader& r) { r.fail("an entity declaration"); });
  }
  static void XMLCALL OnSkippedEntity(void* self, const XML_Char* name, int) {
    Guarded(self,
            [&](Reader& r) { r.fail("a reference to the undefined entity " + Quoted(name)); });
  }

  void start(const char* name, const char** attributes) {
    if (leaf_ != Leaf::None) return fail("<" + Quoted(name) + "> inside <" + leafName_ + ">");
    if (stack_.empty()) {
      if (std::strcmp(name, "plist") != 0) {
        return fail("the document element is <" + Quoted(name) + ">, not <plist>");
      }
      for (const char** a = attributes; *a != nullptr; a += 2) {
        if (std::strcmp(a[0], "version") != 0)
          return fail("<plist> has the attribute " + Quoted(a[0]));
        if (std::strcmp(a[1], "1.0") != 0) return fail("<plist> of version " + Quoted(a[1]));
      }
      stack_.push_back(Container{Container::Kind::Plist, {}, nullptr, nullptr, nullptr});
      return;
    }
    if (*attributes != nullptr) return fail("<" + Quoted(name) + "> has an attribute");
    Container& parent = stack_.back();
    if (std::strcmp(name, "key") == 0) {
      if (parent.kind != Container::Kind::Dict) return fail("<key> outside a dictionary");
      if (parent.key) return fail("a key without a value");
      return open(Leaf::Key, "key");
    }
    if (parent.kind == Container::Kind::Plist && parent.value)
      return fail("a second value in <plist>");
    if (parent.kind == Container::Kind::Dict && !parent.key) {
      return fail("<" + Quoted(name) + "> in a dictionary without a key before it");
    }
    bool array = std::strcmp(name, "array") == 0;
    if (array || std::strcmp(name, "dict") == 0) {
      if (containers_ >= limits_.maxDepth) {
        return fail("containers nested deeper than " + std::to_string(limits_.maxDepth));
      }
      ++containers_;
      if (array) {
        stack_.push_back(Container{Container::Kind::Array, {}, nullptr, nullptr, nullptr});
      } else {
        stack_.push_back(Container{
            Container::Kind::Dict, {}, NSMutableDictionary::dictionary(), nullptr, nullptr});
      }
      return;
    }
    for (const LeafName& leaf : kLeaves) {
      if (std::strcmp(name, leaf.name) == 0 && leaf.leaf != Leaf::Key)
        return open(leaf.leaf, leaf.name);
    }
    fail("the unknown element <" + Quoted(name) + ">");
  }

  void open(Leaf leaf, const char* name) {
    leaf_ = leaf;
    leafName_ = name;
    text_.clear();
    base64_.reset();
  }

  void text(const char* s, std::size_t length) {
    switch (leaf_) {
      case Leaf::None:
        for (std::size_t i = 0; i < length; ++i) {
          if (!IsXmlSpace(s[i])) return fail("text outside a value");
        }
        return;
      case Leaf::True:
      case Leaf::False: return fail(std::string("text inside <") + leafName_ + ">");
      case Leaf::Data:
        if (!base64_.feed(s, length, data_)) fail("data that is not Base64");
        return;
      case Leaf::Integer:
      case Leaf::Real:
      case Leaf::Date:
        if (text_.size() + length > kMaxScalarText) {
          return fail(std::string("<") + leafName_ + "> longer than " +
                      std::to_string(kMaxScalarText) + " bytes");
        }
        text_.append(s, length);
        return;
      case Leaf::String:
      case Leaf::Key: text_.append(s, length); return;
    }
  }

  void end() {
    if (leaf_ != Leaf::None) return closeLeaf();
    Container top = std::move(stack_.back());
    stack_.pop_back();
    switch (top.kind) {
      case Container::Kind::Plist:
        if (!top.value) return fail("<plist> holds no value");
        result_ = std::move(top.value);
        return;
      case Container::Kind::Array:
        --containers_;
        return add(NSArray::arrayWithObjects(std::move(top.items)));
      case Container::Kind::Dict:
        --containers_;
        if (top.key) return fail("a key without a value");
        return add(top.dictionary->moveToImmutable());
    }
  }

  void closeLeaf() {
    Leaf leaf = leaf_;
    leaf_ = Leaf::None;
    switch (leaf) {
      case Leaf::None: return;
      case Leaf::Key: {
        Container& dict = stack_.back();
        if (dict.dictionary->objectForKey(std::string_view(text_.data(), text_.size()))) {
          return fail("a key that the dictionary already holds");
        }
        dict.key = NSString::string(std::string_view(text_.data(), text_.size()));
        return;
      }
      case Leaf::String: return add(NSString::string(std::string_view(text_.data(), text_.size())));
      case Leaf::Date:
        if (!IsDate(text_)) return fail("a date not of the form YYYY-MM-DDTHH:MM:SSZ");
        return add(NSString::string(std::string_view(text_.data(), text_.size())));
      case Leaf::Data: {
        if (!base64_.complete()) return fail("data that is not Base64 (a group cut short)");
        WipedBytes bytes;
        bytes.swap(data_);
        return add(std::make_shared<NSData>(std::move(bytes)));
      }
      case Leaf::True: return add(NSNumber::numberWithBool(true));
      case Leaf::False: return add(NSNumber::numberWithBool(false));
      case Leaf::Integer: {
        std::int64_t value;
        if (!ParseInteger(text_, value))
          return fail("an integer that is malformed or outside signed 64 bits");
        return add(NSNumber::numberWithLongLong(value));
      }
      case Leaf::Real: {
        double value;
        if (!ParseReal(text_, value))
          return fail("a real that is malformed or outside the range of a double");
        return add(NSNumber::numberWithDouble(value));
      }
    }
  }

  void add(id value) {
    Container& parent = stack_.back();
    switch (parent.kind) {
      case Container::Kind::Plist: parent.value = std::move(value); return;
      case Container::Kind::Array: parent.items.push_back(std::move(value)); return;
      case Container::Kind::Dict:
        parent.dictionary->setObject(std::move(value), std::move(parent.key));
        parent.key = nullptr;
        return;
    }
  }

  PropertyListReadLimits limits_;
  XML_Parser parser_ = nullptr;
  std::vector<Container> stack_;
  std::size_t containers_ = 0;
  Leaf leaf_ = Leaf::None;
  const char* leafName_ = "";
  WipedString text_;
  WipedBytes data_;
  Base64Decoder base64_;
  id result_;
  std::string error_;
};

}  // namespace

id PropertyListReadXML(const void* bytes, std::size_t length, std::string* error,
                       const PropertyListReadLimits& limits) {
  try {
    Reader reader(limits);
    return reader.read(bytes, length, error);
  } catch (const std::bad_alloc&) {
    if (error != nullptr) *error = "out of memory";
    return nullptr;
  }
}

void SetParserFreeObserver(ParserFreeObserver observer) {
  freeObserver.store(observer, std::memory_order_relaxed);
}
