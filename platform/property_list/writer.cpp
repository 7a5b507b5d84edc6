// The XML property-list writer, format version 1.0.
//
// One walk over the value checks and writes it into blocks of wiped memory, which are joined
// into the caller's buffer once the whole value has been written: a failure gives nothing, and
// the output occupies its own size and no more. (Measuring first and writing second kept the
// writer to its output's size throughout, but walked the objects twice, which made it a third
// slower.)
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/foundation/utf8.h"
#include "platform/property_list.h"

namespace {

// A container deeper than this is refused: the writer recurses once per level, and only a
// container that holds itself (a mutable one can) or a value no reader would accept gets there.
constexpr std::size_t kMaxWriteDepth = kPropertyListMaxDepth;

// What a byte of a string's UTF-8 asks of the writer.
enum ByteClass : std::uint8_t {
  kPlain = 0,      // copied as is
  kEscaped = 1,    // & < > CR: written as an entity or character reference
  kForbidden = 2,  // a control character XML 1.0 cannot carry, or a byte no UTF-8 starts with
  kLead = 3,       // starts a multi-byte sequence, which is checked
};

struct ByteClasses {
  std::uint8_t of[256];
  constexpr ByteClasses() : of() {
    for (int c = 0; c < 0x20; ++c) of[c] = kForbidden;
    of[static_cast<unsigned char>('\t')] = kPlain;
    of[static_cast<unsigned char>('\n')] = kPlain;
    of[static_cast<unsigned char>('\r')] = kEscaped;
    of[static_cast<unsigned char>('&')] = kEscaped;
    of[static_cast<unsigned char>('<')] = kEscaped;
    of[static_cast<unsigned char>('>')] = kEscaped;
    for (int c = 0x80; c < 0x100; ++c) of[c] = kForbidden;  // continuation bytes, C0, C1, F5..FF
    for (int c = 0xC2; c <= 0xF4; ++c) of[c] = kLead;
  }
};
constexpr ByteClasses kByteClasses;

// The length of the UTF-8 sequence that starts with the lead byte at s[0] (of at most n bytes)
// when it is well formed and names a character XML 1.0 allows; 0 otherwise. Beyond what any
// string must be, the non-characters U+FFFE and U+FFFF are refused.
std::size_t XmlSequenceLength(const unsigned char* s, std::size_t n) {
  Utf8Sequence sequence =
      ReadUtf8Sequence(std::string_view(reinterpret_cast<const char*>(s), n), 0);
  if (!sequence.valid) return 0;
  if (sequence.length == 3 && s[0] == 0xEF && s[1] == 0xBF && s[2] >= 0xBE) return 0;
  return sequence.length;
}

// Describes the character that cannot be written, for the reason given to the caller.
std::string DescribeForbidden(const unsigned char* s, std::size_t n) {
  char text[64];
  if (s[0] < 0x80) {
    std::snprintf(text, sizeof text, "the control character U+%04X", s[0]);
    return text;
  }
  if (n >= 3 && s[0] == 0xEF && s[1] == 0xBF && (s[2] == 0xBE || s[2] == 0xBF)) {
    std::snprintf(text, sizeof text, "the non-character U+FFF%c", s[2] == 0xBE ? 'E' : 'F');
    return text;
  }
  std::snprintf(text, sizeof text, "invalid UTF-8 (byte 0x%02X)", s[0]);
  return text;
}

// The index of the first byte at or after i, short of the last 16, that is not plain ASCII
// text: below 0x20, 0x80 and above, & < or >. Sixteen bytes at a time; the caller's byte loop
// takes the rest. Most text has long runs that need nothing.
std::size_t SkipPlainAscii(const unsigned char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // The comparison is signed: bytes from 0x80 up count as below 0x20.
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmplt_epi8(v, space)));
    if (int bits = _mm_movemask_epi8(special))
      return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
#endif
  (void)s;
  (void)n;
  return i;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits, so that three bytes take two look-ups rather than four.
struct Base64Pairs {
  char of[4096][2];
  constexpr Base64Pairs() : of() {
    for (int v = 0; v < 4096; ++v) {
      of[v][0] = kBase64Alphabet[v >> 6];
      of[v][1] = kBase64Alphabet[v & 63];
    }
  }
};
constexpr Base64Pairs kBase64Pairs;

// Base64 lines of 76 characters (57 bytes), as the platform's writer makes them.
constexpr std::size_t kBase64LineBytes = 57;
constexpr std::size_t kBase64LineChars = 76;
static_assert(kBase64LineBytes / 3 * 4 == kBase64LineChars);

std::size_t Base64Length(std::size_t bytes) {
  return (bytes + 2) / 3 * 4;
}

// Shortest text that reads back as the same double; non-finite values as the platform's writer
// spells them.
std::size_t FormatReal(double value, char (&text)[40]) {
  if (std::isnan(value)) {
    std::memcpy(text, "nan", 3);
    return 3;
  }
  if (std::isinf(value)) {
    const char* spelled = value > 0 ? "+infinity" : "-infinity";
    std::memcpy(text, spelled, 9);
    return 9;
  }
  auto result = std::to_chars(text, text + sizeof text, value);
  return static_cast<std::size_t>(result.ptr - text);
}

std::size_t FormatInteger(std::int64_t value, char (&text)[24]) {
  auto result = std::to_chars(text, text + sizeof text, value);
  return static_cast<std::size_t>(result.ptr - text);
}

// Why the value cannot be written, and where: the path is gathered while the walk unwinds,
// innermost component first, so that nothing is spent on it unless the write fails.
struct Failure {
  std::string reason;
  std::vector<std::string> path;

  std::string message() const {
    if (path.empty()) return reason;
    std::string where;
    for (auto component = path.rbegin(); component != path.rend(); ++component) {
      where += '/';
      where += *component;
    }
    return reason + " (at " + where + ")";
  }
};

// The document as it is written: blocks of wiped memory, each filled before the next is taken
// and joined into the caller's buffer at the end. No block is reallocated, the caller's buffer
// is exactly the document's size, and the writer holds at most about twice the document.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  ~Output() {
    for (const Block& block : blocks_) {
      WipingAllocator<std::uint8_t>().deallocate(block.data, block.capacity);
    }
  }

  void literal(std::string_view text) { put(text.data(), text.size()); }

  void tabs(std::size_t count) {
    if (count == 0) return;
    std::memset(reserve(count), '\t', count);
    p_ += count;
  }

  // Escapes the text, and checks that XML 1.0 can carry every character of it.
  bool text(const std::string& utf8, Failure& failure) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < n;) {
      i = SkipPlainAscii(s, i, n);
      while (i < n && kByteClasses.of[s[i]] == kPlain) ++i;
      if (i == n) break;
      switch (kByteClasses.of[s[i]]) {
        case kEscaped:
          put(s + run, i - run);
          literal(Escape(s[i]));
          run = ++i;
          break;
        case kLead: {
          std::size_t length = XmlSequenceLength(s + i, n - i);
          if (length != 0) {
            i += length;
            break;
          }
          [[fallthrough]];
        }
        default:
          failure.reason = "holds " + DescribeForbidden(s + i, n - i) +
                           ", which an XML 1.0 document cannot carry";
          return false;
      }
    }
    put(s + run, n - run);
    return true;
  }

  // Base64 lines, each indented like the <data> element.
  void data(const std::uint8_t* bytes, std::size_t length, std::size_t indent) {
    while (length > 0) {
      std::size_t chunk = length < kBase64LineBytes ? length : kBase64LineBytes;
      std::uint8_t* p = reserve(indent + Base64Length(chunk) + 1);
      std::memset(p, '\t', indent);
      p = encode(bytes, chunk, p + indent);
      *p++ = '\n';
      p_ = p;
      bytes += chunk;
      length -= chunk;
    }
  }

  // Hands the document over, in a buffer of exactly its size.
  void moveTo(WipedBytes& out) {
    if (!blocks_.empty()) blocks_.back().used = static_cast<std::size_t>(p_ - blocks_.back().data);
    std::size_t size = 0;
    for (const Block& block : blocks_) size += block.used;
    // resize and memcpy: with an allocator of its own, the vector would insert byte by byte.
    out.resize(size);
    std::uint8_t* p = out.data();
    for (const Block& block : blocks_) {
      if (block.used == 0) continue;
      std::memcpy(p, block.data, block.used);
      p += block.used;
    }
  }

 private:
  struct Block {
    std::uint8_t* data;
    std::size_t capacity;
    std::size_t used;
  };

  // The smallest block; later ones grow with the document, so that there are few of them and
  // the last one's unused part stays a fraction of what was written.
  static constexpr std::size_t kMinBlock = 16 * 1024;

  static std::string_view Escape(unsigned char c) {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      default: return "&#13;";
    }
  }

  std::uint8_t* reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }

  void put(const void* bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(reserve(n), bytes, n);
    p_ += n;
  }

  void grow(std::size_t n) {
    if (!blocks_.empty()) {
      blocks_.back().used = static_cast<std::size_t>(p_ - blocks_.back().data);
      written_ += blocks_.back().used;
    }
    std::size_t capacity = written_ / 4 > kMinBlock ? written_ / 4 : kMinBlock;
    if (capacity < n) capacity = n;
    blocks_.reserve(blocks_.size() + 1);  // before the block, so that it cannot be lost
    std::uint8_t* data = WipingAllocator<std::uint8_t>().allocate(capacity);
    blocks_.push_back(Block{data, capacity, 0});
    p_ = data;
    end_ = data + capacity;
  }

  static std::uint8_t* encode(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
      std::memcpy(out, kBase64Pairs.of[v >> 12], 2);
      std::memcpy(out + 2, kBase64Pairs.of[v & 0xFFF], 2);
      out += 4;
    }
    if (i < n) {
      std::uint32_t v = std::uint32_t{in[i]} << 16;
      if (i + 1 < n) v |= std::uint32_t{in[i + 1]} << 8;
      out[0] = kBase64Alphabet[v >> 18];
      out[1] = kBase64Alphabet[(v >> 12) & 63];
      out[2] = i + 1 < n ? kBase64Alphabet[(v >> 6) & 63] : '=';
      out[3] = '=';
      out += 4;
    }
    return out;
  }

  std::vector<Block> blocks_;
  std::uint8_t* p_ = nullptr;
  std::uint8_t* end_ = nullptr;
  std::size_t written_ = 0;  // in the blocks before the last
};

// The element a value is written with.
enum class Kind { String, Number, Dictionary, Data, Array, None };

// The classes of the object library are recognised by their type_info's address, which costs
// a comparison where dynamic_cast walks the class hierarchy and compares names (it took a third
// of the writer's time); a class derived elsewhere takes the slow way.
Kind KindOf(const NSObject& value) {
  const std::type_info* type = &typeid(value);
  if (type == &typeid(NSString) || type == &typeid(NSMutableString)) return Kind::String;
  if (type == &typeid(NSNumber)) return Kind::Number;
  if (type == &typeid(NSMutableDictionary) || type == &typeid(NSDictionary))
    return Kind::Dictionary;
  if (type == &typeid(NSData)) return Kind::Data;
  if (type == &typeid(NSArray) || type == &typeid(NSMutableArray)) return Kind::Array;
  if (dynamic_cast<const NSString*>(&value)) return Kind::String;
  if (dynamic_cast<const NSNumber*>(&value)) return Kind::Number;
  if (dynamic_cast<const NSDictionary*>(&value)) return Kind::Dictionary;
  if (dynamic_cast<const NSData*>(&value)) return Kind::Data;
  if (dynamic_cast<const NSArray*>(&value)) return Kind::Array;
  return Kind::None;
}

// An empty container counts as a level too: the reader counts every one it opens.
bool TooDeep(Failure& failure) {
  failure.reason = "containers nested more than " + std::to_string(kMaxWriteDepth) +
                   " deep (a container that holds itself?)";
  return false;
}

bool WriteValue(const NSObject& value, std::size_t depth, Output& sink, Failure& failure);

bool WriteString(const NSString& string, Output& sink, Failure& failure) {
  sink.literal("<string>");
  if (!sink.text(string.UTF8String(), failure)) {
    failure.reason = "a string " + failure.reason;
    return false;
  }
  sink.literal("</string>");
  return true;
}

void WriteNumber(const NSNumber& number, Output& sink) {
  switch (number.kind()) {
    case NSNumber::Kind::Boolean: sink.literal(number.boolValue() ? "<true/>" : "<false/>"); break;
    case NSNumber::Kind::Integer: {
      char text[24];
      std::size_t length = FormatInteger(number.longLongValue(), text);
      sink.literal("<integer>");
      sink.literal(std::string_view(text, length));
      sink.literal("</integer>");
      break;
    }
    case NSNumber::Kind::Real: {
      char text[40];
      std::size_t length = FormatReal(number.doubleValue(), text);
      sink.literal("<real>");
      sink.literal(std::string_view(text, length));
      sink.literal("</real>");
      break;
    }
  }
}

void WriteData(const NSData& data, std::size_t depth, Output& sink) {
  sink.literal("<data>\n");
  sink.data(data.bytes(), data.length(), depth);
  sink.tabs(depth);
  sink.literal("</data>");
}

// One element of a container, on a line of its own. The caller names it in the path when it
// fails, so that a write that works spends nothing on names.
bool WriteElement(const id& element, std::size_t depth, Output& sink, Failure& failure) {
  if (!element) {
    failure.reason = "a null value, which no element carries";
    return false;
  }
  if (!WriteValue(*element, depth, sink, failure)) return false;
  sink.literal("\n");
  return true;
}

bool WriteKey(const Ref<NSString>& key, std::size_t depth, Output& sink, Failure& failure) {
  sink.tabs(depth);
  sink.literal("<key>");
  if (!key) {
    failure.reason = "a dictionary has a null key";
    return false;
  }
  if (!sink.text(key->UTF8String(), failure)) {
    failure.reason = "a dictionary key " + failure.reason;
    return false;
  }
  sink.literal("</key>\n");
  return true;
}

bool WriteDictionary(const NSDictionary& dictionary, std::size_t depth, Output& sink,
                     Failure& failure) {
  if (depth >= kMaxWriteDepth) return TooDeep(failure);
  if (dictionary.count() == 0) {
    sink.literal("<dict/>");
    return true;
  }
  sink.literal("<dict>\n");
  for (const auto& [text, entry] : dictionary.entriesByKey()) {
    if (!WriteKey(entry.key, depth + 1, sink, failure)) return false;
    sink.tabs(depth + 1);
    if (!WriteElement(entry.value, depth + 1, sink, failure)) {
      failure.path.push_back(entry.key->UTF8String());
      return false;
    }
  }
  sink.tabs(depth);
  sink.literal("</dict>");
  return true;
}

bool WriteArray(const NSArray& array, std::size_t depth, Output& sink, Failure& failure) {
  const std::vector<id>& objects = array.objects();
  if (depth >= kMaxWriteDepth) return TooDeep(failure);
  if (objects.empty()) {
    sink.literal("<array/>");
    return true;
  }
  sink.literal("<array>\n");
  for (std::size_t i = 0; i < objects.size(); ++i) {
    sink.tabs(depth + 1);
    if (!WriteElement(objects[i], depth + 1, sink, failure)) {
      failure.path.push_back(std::to_string(i));
      return false;
    }
  }
  sink.tabs(depth);
  sink.literal("</array>");
  return true;
}

// Writes one value starting where the cursor is (its first line's indentation is already
// written); depth is the number of containers around it.
bool WriteValue(const NSObject& value, std::size_t depth, Output& sink, Failure& failure) {
  switch (KindOf(value)) {
    case Kind::String: return WriteString(static_cast<const NSString&>(value), sink, failure);
    case Kind::Number: WriteNumber(static_cast<const NSNumber&>(value), sink); return true;
    case Kind::Dictionary:
      return WriteDictionary(static_cast<const NSDictionary&>(value), depth, sink, failure);
    case Kind::Data: WriteData(static_cast<const NSData&>(value), depth, sink); return true;
    case Kind::Array: return WriteArray(static_cast<const NSArray&>(value), depth, sink, failure);
    case Kind::None: break;
  }
  failure.reason = "a value of class " + value.className() + ", which no element carries";
  return false;
}

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
constexpr std::string_view kTail = "\n</plist>\n";

void Discard(WipedBytes& out) {
  WipedBytes nothing;
  out.swap(nothing);  // the old block is wiped as it is freed
}

}  // namespace

bool PropertyListWriteXML(const NSObject& value, WipedBytes& out, std::string* error) {
  Discard(out);
  try {
    Output output;
    Failure failure;
    output.literal(kHead);
    if (!WriteValue(value, 0, output, failure)) {
      if (error != nullptr) *error = "cannot write the property list: " + failure.message();
      return false;
    }
    output.literal(kTail);
    output.moveTo(out);
  } catch (const std::bad_alloc&) {
    Discard(out);
    if (error != nullptr) *error = "cannot write the property list: out of memory";
    return false;
  }
  return true;
}

Ref<NSData> PropertyListCreateXMLData(const id& value, std::string* error) {
  if (!value) {
    if (error != nullptr) *error = "cannot write the property list: the value is null";
    return nullptr;
  }
  WipedBytes bytes;
  if (!PropertyListWriteXML(*value, bytes, error)) return nullptr;
  try {
    return std::make_shared<NSData>(std::move(bytes));
  } catch (const std::bad_alloc&) {
    if (error != nullptr) *error = "cannot write the property list: out of memory";
    return nullptr;
  }
}
