// printf's conversions, one at a time through snprintf, plus %@ for an object's description.
#include <cstdio>
#include <cstring>

#include "platform/foundation.h"

namespace {

enum class Length { None, hh, h, l, ll, j, z, t, L };

struct Conversion {
  std::string pattern;  // "%-20.20" ... without the length modifier and the conversion
  bool widthFromArgument = false;
  bool precisionFromArgument = false;
  Length length = Length::None;
  char type = 0;
};

// Parses one conversion that starts at format[0] == '%'; returns the characters it took, or 0
// for a conversion it does not know (written as it stands).
std::size_t ParseConversion(const char* format, Conversion& conversion) {
  const char* p = format + 1;
  conversion.pattern = "%";
  while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) conversion.pattern += *p++;
  if (*p == '*') {
    conversion.widthFromArgument = true;
    conversion.pattern += *p++;
  } else {
    while (*p >= '0' && *p <= '9') conversion.pattern += *p++;
  }
  if (*p == '.') {
    conversion.pattern += *p++;
    if (*p == '*') {
      conversion.precisionFromArgument = true;
      conversion.pattern += *p++;
    } else {
      while (*p >= '0' && *p <= '9') conversion.pattern += *p++;
    }
  }
  if (p[0] == 'h' && p[1] == 'h') {
    conversion.length = Length::hh;
    p += 2;
  } else if (p[0] == 'l' && p[1] == 'l') {
    conversion.length = Length::ll;
    p += 2;
  } else if (*p == 'h') {
    conversion.length = Length::h;
    ++p;
  } else if (*p == 'l') {
    conversion.length = Length::l;
    ++p;
  } else if (*p == 'q') {
    conversion.length = Length::ll;
    ++p;
  } else if (*p == 'j') {
    conversion.length = Length::j;
    ++p;
  } else if (*p == 'z') {
    conversion.length = Length::z;
    ++p;
  } else if (*p == 't') {
    conversion.length = Length::t;
    ++p;
  } else if (*p == 'L') {
    conversion.length = Length::L;
    ++p;
  }
  if (*p == '\0' || std::strchr("@diouxXcspeEfFgGaA%", *p) == nullptr) return 0;
  conversion.type = *p++;
  return static_cast<std::size_t>(p - format);
}

template <class... Values>
void Append(std::string& out, const std::string& pattern, Values... values) {
  char small[256];
  int n = std::snprintf(small, sizeof small, pattern.c_str(), values...);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), pattern.c_str(), values...);
  out.append(big.data(), static_cast<std::size_t>(n));
}

// Writes one value whose width and precision, if taken from arguments, are already read.
template <class... Stars>
void AppendValue(std::string& out, const Conversion& c, va_list& arguments, Stars... stars) {
  std::string pattern = c.pattern;
  switch (c.type) {
    case '@': {
      auto* object = va_arg(arguments, const NSObject*);
      std::string text = object ? object->description() : "(null)";
      Append(out, pattern + "s", stars..., text.c_str());
      return;
    }
    case 's': {
      const char* text = va_arg(arguments, const char*);
      Append(out, pattern + "s", stars..., text ? text : "(null)");
      return;
    }
    case 'c':
      Append(out, pattern + "c", stars..., va_arg(arguments, int));
      return;
    case 'p':
      Append(out, pattern + "p", stars..., va_arg(arguments, void*));
      return;
    case 'd':
    case 'i':
      switch (c.length) {
        case Length::hh: Append(out, pattern + "hh" + c.type, stars..., va_arg(arguments, int)); return;
        case Length::h: Append(out, pattern + "h" + c.type, stars..., va_arg(arguments, int)); return;
        case Length::l: Append(out, pattern + "l" + c.type, stars..., va_arg(arguments, long)); return;
        case Length::ll: Append(out, pattern + "ll" + c.type, stars..., va_arg(arguments, long long)); return;
        case Length::j: Append(out, pattern + "j" + c.type, stars..., va_arg(arguments, intmax_t)); return;
        case Length::z: Append(out, pattern + "z" + c.type, stars..., va_arg(arguments, ssize_t)); return;
        case Length::t: Append(out, pattern + "t" + c.type, stars..., va_arg(arguments, ptrdiff_t)); return;
        default: Append(out, pattern + c.type, stars..., va_arg(arguments, int)); return;
      }
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      switch (c.length) {
        case Length::hh: Append(out, pattern + "hh" + c.type, stars..., va_arg(arguments, unsigned)); return;
        case Length::h: Append(out, pattern + "h" + c.type, stars..., va_arg(arguments, unsigned)); return;
        case Length::l: Append(out, pattern + "l" + c.type, stars..., va_arg(arguments, unsigned long)); return;
        case Length::ll:
          Append(out, pattern + "ll" + c.type, stars..., va_arg(arguments, unsigned long long));
          return;
        case Length::j: Append(out, pattern + "j" + c.type, stars..., va_arg(arguments, uintmax_t)); return;
        case Length::z: Append(out, pattern + "z" + c.type, stars..., va_arg(arguments, size_t)); return;
        case Length::t: Append(out, pattern + "t" + c.type, stars..., va_arg(arguments, ptrdiff_t)); return;
        default: Append(out, pattern + c.type, stars..., va_arg(arguments, unsigned)); return;
      }
    default:  // floating point
      if (c.length == Length::L) {
        Append(out, pattern + "L" + c.type, stars..., va_arg(arguments, long double));
      } else {
        Append(out, pattern + c.type, stars..., va_arg(arguments, double));
      }
      return;
  }
}

}  // namespace

std::string FormatStringV(const char* format, va_list arguments) {
  std::string out;
  if (format == nullptr) return out;
  va_list args;
  va_copy(args, arguments);
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      std::size_t n = next ? static_cast<std::size_t>(next - p) : std::strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    Conversion conversion;
    std::size_t taken = ParseConversion(p, conversion);
    if (taken == 0) {
      out += *p++;
      continue;
    }
    p += taken;
    if (conversion.type == '%') {
      out += '%';
      continue;
    }
    if (conversion.widthFromArgument && conversion.precisionFromArgument) {
      int width = va_arg(args, int);
      int precision = va_arg(args, int);
      AppendValue(out, conversion, args, width, precision);
    } else if (conversion.widthFromArgument || conversion.precisionFromArgument) {
      int star = va_arg(args, int);
      AppendValue(out, conversion, args, star);
    } else {
      AppendValue(out, conversion, args);
    }
  }
  va_end(args);
  return out;
}

std::string FormatString(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatStringV(format, arguments);
  va_end(arguments);
  return text;
}
