// URL syntax is RFC 3986's, checked by uriparser; components are read from the absolute text.
//
// uriparser is loaded when the first URL is made, not when the program starts: vorn links this
// library and must start as fast as a bare program, and most of its runs parse no URL at all.
#include <dlfcn.h>
#include <uriparser/Uri.h>

#include <cstring>

#include "platform/foundation.h"

namespace {

struct UriParser {
  decltype(&uriParseSingleUriExA) parse;
  decltype(&uriFreeUriMembersA) freeMembers;
  decltype(&uriAddBaseUriA) addBase;
  decltype(&uriToStringCharsRequiredA) charsRequired;
  decltype(&uriToStringA) toString;
};

template <class Function>
bool Resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

const UriParser* LoadUriParser() {
  void* library = dlopen("liburiparser.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static UriParser parser;
  if (!Resolve(library, "uriParseSingleUriExA", parser.parse) ||
      !Resolve(library, "uriFreeUriMembersA", parser.freeMembers) ||
      !Resolve(library, "uriAddBaseUriA", parser.addBase) ||
      !Resolve(library, "uriToStringCharsRequiredA", parser.charsRequired) ||
      !Resolve(library, "uriToStringA", parser.toString)) {
    dlclose(library);
    return nullptr;
  }
  return &parser;
}

// The parser, loaded once; null when the library cannot be loaded, and then no text is a URL.
const UriParser* Parser() {
  static const UriParser* parser = LoadUriParser();
  return parser;
}

// A parsed URL that frees itself.
class ParsedUri {
 public:
  explicit ParsedUri(const std::string& text) {
    const char* error = nullptr;
    ok_ = Parser() != nullptr &&
          Parser()->parse(&uri_, text.data(), text.data() + text.size(), &error) == URI_SUCCESS;
  }
  ~ParsedUri() {
    if (ok_) Parser()->freeMembers(&uri_);
  }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;

  bool ok() const { return ok_; }
  UriUriA& uri() { return uri_; }

 private:
  UriUriA uri_{};
  bool ok_ = false;
};

std::string RangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

bool HasRange(const UriTextRangeA& range) {
  return range.first != nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; false when the result holds a NUL byte.
bool PercentDecode(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      char c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      if (c == '\0') return false;
      out += c;
      i += 2;
    } else {
      out += text[i];
    }
  }
  return true;
}

std::string ToString(const UriUriA& uri) {
  int chars = 0;
  if (Parser()->charsRequired(&uri, &chars) != URI_SUCCESS) return {};
  std::string text(static_cast<std::size_t>(chars) + 1, '\0');
  if (Parser()->toString(text.data(), &uri, chars + 1, nullptr) != URI_SUCCESS) return {};
  text.resize(std::strlen(text.c_str()));
  return text;
}

bool IsValidReference(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  return ParsedUri(text).ok();
}

}  // namespace

NSURL::NSURL(std::string text, Ref<NSURL> base, std::string absolute)
    : text_(std::move(text)), base_(std::move(base)), absolute_(std::move(absolute)) {}

Ref<NSURL> NSURL::URLWithString(std::string_view text) {
  std::string copy(text);
  if (!IsValidReference(copy)) return nullptr;
  return std::make_shared<NSURL>(copy, nullptr, copy);
}

Ref<NSURL> NSURL::URLWithString(const NSString& text) {
  return URLWithString(std::string_view(text.UTF8String()));
}

Ref<NSURL> NSURL::URLWithString(const NSString& text, const Ref<NSURL>& base) {
  if (!base) return URLWithString(text);
  ParsedUri relative(text.UTF8String());
  ParsedUri absoluteBase(base->absolute_);
  if (!relative.ok() || !absoluteBase.ok()) return nullptr;
  UriUriA resolved{};
  if (Parser()->addBase(&resolved, &relative.uri(), &absoluteBase.uri()) != URI_SUCCESS) {
    // A base without a scheme cannot resolve anything; keep the text as it is.
    return std::make_shared<NSURL>(text.UTF8String(), base, text.UTF8String());
  }
  std::string absolute = ToString(resolved);
  Parser()->freeMembers(&resolved);
  return std::make_shared<NSURL>(text.UTF8String(), base, absolute);
}

Ref<NSURL> NSURL::fileURLWithPath(std::string_view path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr;
    if (plain && c != '\0') {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += digits[c >> 4];
      text += digits[c & 0xF];
    }
  }
  return URLWithString(text);
}

Ref<NSString> NSURL::absoluteString() const {
  return NSString::string(absolute_);
}

Ref<NSString> NSURL::scheme() const {
  ParsedUri parsed(absolute_);
  if (!parsed.ok() || !HasRange(parsed.uri().scheme)) return nullptr;
  return NSString::string(RangeText(parsed.uri().scheme));
}

Ref<NSString> NSURL::host() const {
  ParsedUri parsed(absolute_);
  if (!parsed.ok() || !HasRange(parsed.uri().hostText)) return nullptr;
  return NSString::string(RangeText(parsed.uri().hostText));
}

Ref<NSString> NSURL::path() const {
  ParsedUri parsed(absolute_);
  if (!parsed.ok()) return nullptr;
  const UriUriA& uri = parsed.uri();
  std::string raw;
  if (uri.pathHead != nullptr) {
    const char* start = uri.pathHead->text.first;
    const char* end = uri.pathTail->text.afterLast;
    if (start > absolute_.data() && start[-1] == '/') --start;
    raw.assign(start, static_cast<std::size_t>(end - start));
  } else if (uri.absolutePath || HasRange(uri.hostText)) {
    // "file:///" and "/" have one empty segment or none, depending on the parser; both are "/".
    std::size_t slash = absolute_.find('/', HasRange(uri.scheme) ? RangeText(uri.scheme).size() + 3 : 0);
    if (slash != std::string::npos && (uri.absolutePath || !RangeText(uri.hostText).empty() ||
                                       absolute_.compare(0, 8, "file:///") == 0)) {
      raw = "/";
    }
  }
  if (raw.empty()) return nullptr;
  std::string decoded;
  if (!PercentDecode(raw, decoded)) return nullptr;
  return NSString::string(decoded);
}

bool NSURL::isFileURL() const {
  Ref<NSString> name = scheme();
  return name && name->compare(*NSString::string("file"), NSCaseInsensitiveSearch) == NSOrderedSame;
}

std::string NSURL::description() const {
  return base_ ? text_ + " -- " + base_->description() : text_;
}

bool NSURL::isEqual(const NSObject& other) const {
  auto* url = dynamic_cast<const NSURL*>(&other);
  return url != nullptr && url->absolute_ == absolute_;
}
