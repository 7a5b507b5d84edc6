// printf's conversions, one at a time, plus %@ for an object's description.
//
// Numbers go through snprintf. Texts (%@ and %s) are written here: a description is appended
// whole, NUL bytes included, and width and precision count characters, never cutting a UTF-8
// sequence. A format this formatter does not know in full (%n, positional arguments, wide
// characters, a conversion cut short, a width or precision past kMaxWidth) is refused as a
// whole: reading on would take every later argument as the wrong type.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/foundation.h"
#include "platform/foundation/utf8.h"

namespace {

// Far beyond any column a program lines up; a larger one is a mistake or an attack, not a
// reason to allocate gigabytes.
constexpr long kMaxWidth = 64 * 1024;

enum class Length { None, hh, h, l, ll, j, z, t, L };

struct Conversion {
  std::string flags;
  long width = -1;  // -1: none
  long precision = -1;
  bool widthFromArgument = false;
  bool precisionFromArgument = false;
  Length length = Length::None;
  char type = 0;
};

// Reads digits into value; false when they go past kMaxWidth.
bool ReadNumber(const char*& p, long& value) {
  value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (value > kMaxWidth) return false;
  }
  return true;
}

// Parses one conversion that starts at format[0] == '%'; returns the characters it took, or 0
// for a conversion it refuses.
std::size_t ParseConversion(const char* format, Conversion& c) {
  const char* p = format + 1;
  while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) c.flags += *p++;
  if (*p == '*') {
    c.widthFromArgument = true;
    ++p;
  } else if (*p >= '0' && *p <= '9') {
    if (!ReadNumber(p, c.width)) return 0;
  }
  if (*p == '$') return 0;  // positional arguments
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      c.precisionFromArgument = true;
      ++p;
    } else if (!ReadNumber(p, c.precision)) {
      return 0;
    }
  }
  if (p[0] == 'h' && p[1] == 'h') {
    c.length = Length::hh;
    p += 2;
  } else if (p[0] == 'l' && p[1] == 'l') {
    c.length = Length::ll;
    p += 2;
  } else if (*p == 'h') {
    c.length = Length::h;
    ++p;
  } else if (*p == 'l') {
    c.length = Length::l;
    ++p;
  } else if (*p == 'q') {
    c.length = Length::ll;
    ++p;
  } else if (*p == 'j') {
    c.length = Length::j;
    ++p;
  } else if (*p == 'z') {
    c.length = Length::z;
    ++p;
  } else if (*p == 't') {
    c.length = Length::t;
    ++p;
  } else if (*p == 'L') {
    c.length = Length::L;
    ++p;
  }
  // %n and %hn write memory, %C, %S, %lc and %ls take wide characters, %m takes nothing: none
  // of them is ours to guess at.
  if (*p == '\0' || std::strchr("@diouxXcspeEfFgGaA%", *p) == nullptr) return 0;
  if ((*p == 'c' || *p == 's') && c.length != Length::None) return 0;
  if (*p == '@' && c.length != Length::None) return 0;
  c.type = *p++;
  return static_cast<std::size_t>(p - format);
}

// The printf pattern of a numeric conversion, width and precision already known.
std::string Pattern(const Conversion& c, const char* length) {
  std::string pattern = "%" + c.flags;
  if (c.width >= 0) pattern += std::to_string(c.width);
  if (c.precision >= 0) pattern += "." + std::to_string(c.precision);
  return pattern + length + c.type;
}

template <class Value>
void Append(std::string& out, const std::string& pattern, Value value) {
  char small[256];
  int n = std::snprintf(small, sizeof small, pattern.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), pattern.c_str(), value);
  out.append(big.data(), static_cast<std::size_t>(n));
}

// A text under width and precision counted in characters: at most `precision` whole
// characters (an invalid byte counts as one), padded with spaces to `width`.
void AppendText(std::string& out, const Conversion& c, std::string_view text) {
  if (c.precision < 0 && c.width <= 0) {  // the common case: the text whole, nothing to count
    out.append(text);
    return;
  }
  std::size_t bytes = 0;
  long characters = 0;
  while (bytes < text.size() && (c.precision < 0 || characters < c.precision)) {
    bytes += ReadUtf8Sequence(text, bytes).length;
    ++characters;
  }
  std::size_t padding = c.width > characters ? static_cast<std::size_t>(c.width - characters) : 0;
  bool left = c.flags.find('-') != std::string::npos;
  if (!left) out.append(padding, ' ');
  out.append(text.substr(0, bytes));
  if (left) out.append(padding, ' ');
}

// A C string read no further than its precision needs: it may have no NUL after that. Each
// character's bytes are read as its lead byte announces them, and no byte after the last one.
std::string_view CText(const char* text, long precision) {
  if (text == nullptr) return "(null)";
  if (precision < 0) return text;
  std::size_t bytes = 0;
  for (long characters = 0; characters < precision && text[bytes] != '\0'; ++characters) {
    auto lead = static_cast<unsigned char>(text[bytes++]);
    std::size_t following = lead >= 0xC2 && lead <= 0xDF   ? 1
                            : lead >= 0xE0 && lead <= 0xEF ? 2
                            : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                           : 0;
    while (following-- > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) ++bytes;
  }
  return std::string_view(text, bytes);
}

// Writes one value; width and precision are settled.
void AppendValue(std::string& out, const Conversion& c, va_list& arguments,
                 FormatDescriber describe) {
  switch (c.type) {
    case '@': {
      std::string room;
      AppendText(out, c, describe(va_arg(arguments, const void*), room));
      return;
    }
    case 's': AppendText(out, c, CText(va_arg(arguments, const char*), c.precision)); return;
    case 'c': Append(out, Pattern(c, ""), va_arg(arguments, int)); return;
    case 'p': Append(out, Pattern(c, ""), va_arg(arguments, void*)); return;
    case 'd':
    case 'i':
      switch (c.length) {
        case Length::hh: Append(out, Pattern(c, "hh"), va_arg(arguments, int)); return;
        case Length::h: Append(out, Pattern(c, "h"), va_arg(arguments, int)); return;
        case Length::l: Append(out, Pattern(c, "l"), va_arg(arguments, long)); return;
        case Length::ll: Append(out, Pattern(c, "ll"), va_arg(arguments, long long)); return;
        case Length::j: Append(out, Pattern(c, "j"), va_arg(arguments, intmax_t)); return;
        case Length::z: Append(out, Pattern(c, "z"), va_arg(arguments, ssize_t)); return;
        case Length::t: Append(out, Pattern(c, "t"), va_arg(arguments, ptrdiff_t)); return;
        default: Append(out, Pattern(c, ""), va_arg(arguments, int)); return;
      }
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      switch (c.length) {
        case Length::hh: Append(out, Pattern(c, "hh"), va_arg(arguments, unsigned)); return;
        case Length::h: Append(out, Pattern(c, "h"), va_arg(arguments, unsigned)); return;
        case Length::l: Append(out, Pattern(c, "l"), va_arg(arguments, unsigned long)); return;
        case Length::ll:
          Append(out, Pattern(c, "ll"), va_arg(arguments, unsigned long long));
          return;
        case Length::j: Append(out, Pattern(c, "j"), va_arg(arguments, uintmax_t)); return;
        case Length::z: Append(out, Pattern(c, "z"), va_arg(arguments, size_t)); return;
        case Length::t: Append(out, Pattern(c, "t"), va_arg(arguments, ptrdiff_t)); return;
        default: Append(out, Pattern(c, ""), va_arg(arguments, unsigned)); return;
      }
    default:  // floating point
      if (c.length == Length::L) {
        Append(out, Pattern(c, "L"), va_arg(arguments, long double));
      } else {
        Append(out, Pattern(c, ""), va_arg(arguments, double));
      }
      return;
  }
}

// Reads a width or precision given as an argument; false past kMaxWidth.
bool ReadStars(Conversion& c, va_list& arguments) {
  if (c.widthFromArgument) {
    int width = va_arg(arguments, int);
    if (width < 0) {
      // printf's rule: a negative width is the '-' flag and its size.
      c.flags += '-';
      if (width < -kMaxWidth) return false;
      width = -width;
    }
    if (width > kMaxWidth) return false;
    c.width = width;
  }
  if (c.precisionFromArgument) {
    int precision = va_arg(arguments, int);
    if (precision > kMaxWidth) return false;
    c.precision = precision < 0 ? -1 : precision;  // a negative one is none
  }
  return true;
}

std::string_view DescribeObject(const void* object, std::string& room) {
  auto* nsobject = static_cast<const NSObject*>(object);
  if (nsobject == nullptr) return "(null)";
  if (const std::string* held = nsobject->heldDescription()) return *held;
  room = nsobject->description();
  return room;
}

}  // namespace

bool FormatStringWithDescriber(std::string& out, const char* format, va_list arguments,
                               FormatDescriber describe) {
  out.clear();
  if (format == nullptr) return false;
  va_list args;
  va_copy(args, arguments);
  bool ok = true;
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      std::size_t n = next ? static_cast<std::size_t>(next - p) : std::strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    if (p[1] == '@') {
      // The common bare %@: the description whole, as the full parse below would give it.
      std::string room;
      out.append(describe(va_arg(args, const void*), room));
      p += 2;
      continue;
    }
    Conversion conversion;
    std::size_t taken = ParseConversion(p, conversion);
    if (taken == 0) {
      ok = false;
      break;
    }
    p += taken;
    if (conversion.type == '%') {
      out += '%';
      continue;
    }
    if (!ReadStars(conversion, args)) {
      ok = false;
      break;
    }
    AppendValue(out, conversion, args, describe);
  }
  va_end(args);
  if (!ok) out.clear();
  return ok;
}

bool FormatStringV(std::string& out, const char* format, va_list arguments) {
  return FormatStringWithDescriber(out, format, arguments, &DescribeObject);
}

std::string FormatString(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text;
  FormatStringV(text, format, arguments);
  va_end(arguments);
  return text;
}
