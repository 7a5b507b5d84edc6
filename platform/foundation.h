// The object library's core: reference-counted objects, strings, URLs, containers, numbers,
// data, errors, UUIDs and a printf-style formatter with %@ (library foundation_core). User
// defaults, bundles, string tables and locale-aware case mapping are its locale part, declared
// in platform/foundation_locale.h (library foundation_locale, which alone links ICU).
//
// Objects are std::shared_ptr handles. Member functions need a live object; the free functions
// below them take nullable handles and answer null, false or 0 for a null one, the way a message
// to a null object does on the platform this code was written for.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

template <class T>
using Ref = std::shared_ptr<T>;

using NSInteger = std::int64_t;
using NSUInteger = std::uint64_t;

enum NSComparisonResult : NSInteger {
  NSOrderedAscending = -1,
  NSOrderedSame = 0,
  NSOrderedDescending = 1,
};

// ---------------------------------------------------------------------------------------------
// Objects

class NSObject : public std::enable_shared_from_this<NSObject> {
 public:
  NSObject() = default;
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;
  virtual ~NSObject() = default;

  // The text that %@ writes.
  virtual std::string description() const;
  // The same text where the object holds it whole (a string's own), so that %@ appends it
  // without a copy; null for an object that builds it.
  virtual const std::string* heldDescription() const { return nullptr; }
  virtual std::string className() const { return "NSObject"; }
  // Identity unless a value class says otherwise; objects that are equal hash equally.
  virtual bool isEqual(const NSObject& other) const { return this == &other; }
  virtual std::size_t hash() const;
};

using id = Ref<NSObject>;

// ---------------------------------------------------------------------------------------------
// Strings

enum NSStringEncoding : NSUInteger {
  NSASCIIStringEncoding = 1,
  NSUTF8StringEncoding = 4,
};

enum NSStringCompareOptions : NSUInteger {
  NSLiteralSearch = 0,
  NSCaseInsensitiveSearch = 1,
};

// Immutable text, held as UTF-8. Lengths and indexes count UTF-16 code units, as the platform's
// strings do.
class NSString : public NSObject {
 protected:
  // Strings are made only by the factories, so that every string holds valid UTF-8 and is held
  // by a Ref (copy() hands out the string itself).
  struct Made {
    explicit Made() = default;
  };

 public:
  NSString(Made, std::string validUtf8);
  // The same with the UTF-16 length already counted.
  NSString(Made, std::string validUtf8, NSUInteger length)
      : utf8_(std::move(validUtf8)), length_(length) {}

  // Text the program itself spells (literals, already-checked UTF-8). Invalid UTF-8 in it is
  // replaced by U+FFFD rather than refused.
  static Ref<NSString> string(std::string_view utf8);
  // The same for text the caller hands over: kept as it is, not copied, when it is valid UTF-8.
  static Ref<NSString> stringWithOwnedText(std::string utf8);
  // Outside bytes in an encoding; null when they are not valid in it.
  static Ref<NSString> stringWithBytes(const void* bytes, std::size_t length,
                                       NSStringEncoding encoding);
  // A string between two pieces of ASCII the program spells: valid UTF-8 as its pieces are, so
  // only the pieces are looked at. Pieces that are no ASCII are checked as any owned text is.
  static Ref<NSString> stringByJoining(std::string_view asciiBefore, const NSString& middle,
                                       std::string_view asciiAfter);
  // printf-style, with %@ taking an NSObject*; null for a format it refuses (FormatStringV).
  static Ref<NSString> stringWithFormat(const char* format, ...);

  const std::string& UTF8String() const { return utf8_; }
  NSUInteger length() const { return length_; }
  bool isEqualToString(const NSString& other) const { return utf8_ == other.utf8_; }
  NSComparisonResult compare(const NSString& other,
                             NSStringCompareOptions options = NSLiteralSearch) const;
  NSComparisonResult caseInsensitiveCompare(const NSString& other) const {
    return compare(other, NSCaseInsensitiveSearch);
  }
  bool hasPrefix(std::string_view prefix) const;

  // An immutable copy: the string itself when it is immutable.
  virtual Ref<NSString> copy() const;

  std::string description() const override { return utf8_; }
  const std::string* heldDescription() const override { return &utf8_; }
  std::string className() const override { return "NSString"; }
  bool isEqual(const NSObject& other) const override;
  std::size_t hash() const override;

 protected:
  void replaceText(std::string utf8);

 private:
  std::string utf8_;
  NSUInteger length_ = 0;
};

// A string its owner may change; copy() gives an immutable NSString of the text at that moment.
class NSMutableString : public NSString {
 public:
  NSMutableString(Made made, std::string validUtf8) : NSString(made, std::move(validUtf8)) {}
  static Ref<NSMutableString> string() {
    return std::make_shared<NSMutableString>(Made(), std::string());
  }
  // Invalid UTF-8 in the text is replaced by U+FFFD, as NSString::string does.
  static Ref<NSMutableString> stringWithUTF8String(std::string_view utf8);

  void appendString(const NSString& other);
  void appendUTF8(std::string_view utf8);
  void appendFormat(const char* format, ...);
  void setString(const NSString& other);

  Ref<NSString> copy() const override;
  std::string className() const override { return "NSMutableString"; }
};

// The formatter behind stringWithFormat: printf's conversions, and %@ taking an NSObject* (a
// null one writes "(null)") whose description goes in whole, NUL bytes included. Width and
// precision of %@ and %s count characters and never cut a UTF-8 sequence. A format it does not
// know in full is refused as a whole rather than read on with every later argument misread:
// %n (which never writes memory here), positional arguments (%1$@), wide characters (%C, %S,
// %lc, %ls), a conversion cut short, a width or precision past 65536. A refused format gives
// false (and out empty); stringWithFormat then gives null, appendFormat appends nothing and the
// log writes no line.
bool FormatStringV(std::string& out, const char* format, va_list arguments);
// For the program's own formats, which it knows to be good: "" for a refused one.
std::string FormatString(const char* format, ...);
// The same formatter with %@ described by the caller (the CF layer passes its handles). The
// describer answers a view of the object's own text where it holds one, else of `room`, which
// it fills; the view is written at once.
using FormatDescriber = std::string_view (*)(const void* object, std::string& room);
bool FormatStringWithDescriber(std::string& out, const char* format, va_list arguments,
                               FormatDescriber describe);

// ---------------------------------------------------------------------------------------------
// Data, numbers, booleans

// Zeroes memory in a way the compiler may not drop.
void WipeMemory(void* p, std::size_t size);

// An allocator that zeroes every block it gives back, so that buffers which held secrets (keys,
// the serialized request that carries them) leave nothing behind, reallocations included.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) {
    WipeMemory(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Bytes. The buffer is wiped when it is freed, since data values may hold keys.
class NSData : public NSObject {
 public:
  NSData() = default;
  explicit NSData(WipedBytes bytes) : bytes_(std::move(bytes)) {}
  static Ref<NSData> dataWithBytes(const void* bytes, std::size_t length);

  const std::uint8_t* bytes() const { return bytes_.data(); }
  NSUInteger length() const { return bytes_.size(); }
  const WipedBytes& vector() const { return bytes_; }

  std::string description() const override;  // "<0a1b...>", as the platform prints data
  std::string className() const override { return "NSData"; }
  bool isEqual(const NSObject& other) const override;
  std::size_t hash() const override;

 private:
  WipedBytes bytes_;
};

// A boolean, a signed 64-bit integer or a double; booleans are kept apart from integers so that
// a property list writes <true/> and <integer> as given.
class NSNumber : public NSObject {
 public:
  enum class Kind { Boolean, Integer, Real };

  static Ref<NSNumber> numberWithBool(bool value);  // the two shared boolean objects
  static Ref<NSNumber> numberWithLongLong(std::int64_t value);
  static Ref<NSNumber> numberWithDouble(double value);

  Kind kind() const { return kind_; }
  bool isBoolean() const { return kind_ == Kind::Boolean; }
  bool boolValue() const;
  std::int64_t longLongValue() const;
  double doubleValue() const;

  std::string description() const override;
  std::string className() const override;
  bool isEqual(const NSObject& other) const override;
  std::size_t hash() const override;

  NSNumber(Kind kind, std::int64_t integer, double real)
      : kind_(kind), integer_(integer), real_(real) {}

 private:
  Kind kind_;
  std::int64_t integer_;
  double real_;
};

// ---------------------------------------------------------------------------------------------
// Containers

class NSArray : public NSObject {
 protected:
  // Arrays of objects are made only by arrayWithObjects, which leaves the nulls out: an array
  // holds no null.
  struct Made {
    explicit Made() = default;
  };

 public:
  NSArray() = default;
  NSArray(Made, std::vector<id> nonNullObjects) : objects_(std::move(nonNullObjects)) {}
  // The objects but the null ones.
  static Ref<NSArray> arrayWithObjects(std::vector<id> objects);

  NSUInteger count() const { return objects_.size(); }
  id objectAtIndex(NSUInteger index) const;  // null past the end
  id firstObject() const { return objects_.empty() ? nullptr : objects_.front(); }
  const std::vector<id>& objects() const { return objects_; }
  bool containsObject(const NSObject& object) const;

  // A copy that its holder cannot change (the same objects, shared).
  Ref<NSArray> copy() const;

  std::string description() const override;
  std::string className() const override { return "NSArray"; }
  bool isEqual(const NSObject& other) const override;
  std::size_t hash() const override;

 protected:
  std::vector<id> objects_;
};

class NSMutableArray : public NSArray {
 public:
  NSMutableArray() = default;
  explicit NSMutableArray(NSUInteger capacity) { objects_.reserve(capacity); }
  static Ref<NSMutableArray> arrayWithCapacity(NSUInteger capacity) {
    return std::make_shared<NSMutableArray>(capacity);
  }
  void addObject(id object);  // a null object is not added
  void removeAllObjects() { objects_.clear(); }
  void sortUsingComparator(const std::function<NSComparisonResult(const id&, const id&)>& compare);
  std::string className() const override { return "NSMutableArray"; }
};

// A dictionary with string keys, kept in the order of their UTF-8 bytes so that every walk
// over it, and every property list written from it, is the same.
class NSDictionary : public NSObject {
 public:
  struct Entry {
    Ref<NSString> key;
    id value;
  };

  NSDictionary() = default;
  static Ref<NSDictionary> dictionaryWithObject(id object, Ref<NSString> key);

  NSUInteger count() const { return entries_.size(); }
  id objectForKey(const NSString& key) const;
  id objectForKey(std::string_view key) const;
  // Entries in key order.
  std::vector<Entry> entries() const;
  // The same without a copy, for walks that only read (the property-list writer). A key's text
  // is a view of the entry's own key string, which the entry holds.
  const std::map<std::string_view, Entry>& entriesByKey() const { return entries_; }
  std::vector<Ref<NSString>> allKeys() const;

  Ref<NSDictionary> copy() const;

  std::string description() const override;
  std::string className() const override { return "NSDictionary"; }
  bool isEqual(const NSObject& other) const override;
  std::size_t hash() const override;

 protected:
  friend class NSMutableDictionary;
  // Keyed by views of the keys' own texts: a key string is immutable (every key is copied in)
  // and lives as long as its entry, so its text needs no second copy.
  std::map<std::string_view, Entry> entries_;
};

class NSMutableDictionary : public NSDictionary {
 public:
  NSMutableDictionary() = default;
  static Ref<NSMutableDictionary> dictionary() { return std::make_shared<NSMutableDictionary>(); }
  // A null value removes the key, as the platform's setValue:forKey: does.
  void setObject(id object, Ref<NSString> key);
  void setObject(id object, std::string_view key);
  void removeObjectForKey(std::string_view key);
  // Hands the entries to a new immutable dictionary and is left empty: for a builder that fills
  // a dictionary and then shares it.
  Ref<NSDictionary> moveToImmutable();
  std::string className() const override { return "NSMutableDictionary"; }
};

// An unordered set of objects compared with isEqual; walked in the order they were added.
class NSSet : public NSObject {
 public:
  NSSet() = default;
  static Ref<NSSet> setWithObject(id object);
  static Ref<NSSet> setWithArray(const std::vector<id>& objects);

  NSUInteger count() const { return objects_.size(); }
  bool containsObject(const NSObject& object) const;
  const std::vector<id>& allObjects() const { return objects_; }

  std::string description() const override;
  std::string className() const override { return "NSSet"; }
  bool isEqual(const NSObject& other) const override;
  std::size_t hash() const override;

 protected:
  void add(id object);
  std::vector<id> objects_;
};

// ---------------------------------------------------------------------------------------------
// Errors, UUIDs, URLs

class NSError : public NSObject {
 public:
  NSError(std::string domain, NSInteger code, std::string message)
      : domain_(std::move(domain)), code_(code), message_(std::move(message)) {}
  static Ref<NSError> errorWithDomain(std::string domain, NSInteger code, std::string message) {
    return std::make_shared<NSError>(std::move(domain), code, std::move(message));
  }

  const std::string& domain() const { return domain_; }
  NSInteger code() const { return code_; }
  Ref<NSString> localizedDescription() const { return NSString::string(message_); }

  // Exactly the message: what the log writes for %@ of an error.
  std::string description() const override { return message_; }
  std::string className() const override { return "NSError"; }

 private:
  std::string domain_;
  NSInteger code_;
  std::string message_;
};

class NSUUID : public NSObject {
 public:
  // A random (version 4) UUID; null only when the system cannot give random bytes.
  static Ref<NSUUID> UUID();
  explicit NSUUID(const std::uint8_t bytes[16]);

  // The 36-character RFC 4122 text, upper-case hexadecimal.
  Ref<NSString> UUIDString() const;
  const std::uint8_t* bytes() const { return bytes_; }

  std::string description() const override;
  std::string className() const override { return "NSUUID"; }
  bool isEqual(const NSObject& other) const override;
  std::size_t hash() const override;

 private:
  std::uint8_t bytes_[16];
};

// A URL as parsed from its text (RFC 3986, relative references allowed). Text that is no valid
// URL reference (a blank, a stray '%', other excluded characters) gives no URL at all.
class NSURL : public NSObject {
 protected:
  // URLs are made only by the factories, which check the text.
  struct Made {
    explicit Made() = default;
  };

 public:
  static Ref<NSURL> URLWithString(const NSString& text);
  static Ref<NSURL> URLWithString(std::string_view text);
  // The same keeping the string itself when it is immutable; null for a null one.
  static Ref<NSURL> URLWithString(const Ref<NSString>& text);
  // The file URL of a path, escaped where the path holds what a URL may not; a relative path
  // is taken in the working folder (a file URL names an absolute path). Null without one.
  static Ref<NSURL> fileURLWithPath(std::string_view path);

  // The whole text; a relative reference is its own text (nothing here resolves against a base).
  Ref<NSString> absoluteString() const;
  // As written, case kept; null without one.
  Ref<NSString> scheme() const;
  Ref<NSString> host() const;
  // The path component with percent escapes decoded; null when the URL has no path or its path
  // decodes to a NUL byte. A string holds UTF-8 only: decoded bytes that are none become U+FFFD.
  Ref<NSString> path() const;
  // The same decoded bytes unchanged, UTF-8 or not, for naming a file; empty where path() is
  // null.
  std::string fileSystemPath() const;
  bool isFileURL() const;
  // The host names this machine, as a file URL's may: none, empty, or "localhost" in any case.
  bool hasLocalHost() const;
  // The scheme text begins with (letters, digits, "+", "-", "." after a first letter, then
  // ":" before any "/", "?" or "#"), or empty when it has none. The rest need not be a URL.
  static std::string_view schemeOf(std::string_view text);

  std::string description() const override;
  std::string className() const override { return "NSURL"; }
  bool isEqual(const NSObject& other) const override;
  std::size_t hash() const override;

  // The text is kept as a string, so that asking for it makes nothing new.
  NSURL(Made, Ref<NSString> checkedText) : absolute_(std::move(checkedText)) {}

 private:
  const std::string& absoluteText() const { return absolute_->UTF8String(); }

  Ref<NSString> absolute_;  // as given and checked
};

// ---------------------------------------------------------------------------------------------
// Null-safe messages: what a message to a null object answers.

std::string description(const id& object);  // "(null)" for null
bool isEqual(const id& a, const id& b);     // false when either is null
NSUInteger length(const Ref<NSString>& string);
// Inline, since every record and item that keeps a string copies it.
inline Ref<NSString> copy(const Ref<NSString>& string) {
  if (!string) return nullptr;
  // A plain string is its own copy: share the caller's handle rather than find the owner anew.
  // A subclass (a mutable string) answers for itself.
  const NSString& value = *string;
  if (typeid(value) == typeid(NSString)) return string;
  return string->copy();
}
bool isEqualToString(const Ref<NSString>& a, const Ref<NSString>& b);
bool isEqualToString(const Ref<NSString>& a, std::string_view b);
Ref<NSString> absoluteString(const Ref<NSURL>& url);
id objectForKey(const Ref<NSDictionary>& dictionary, std::string_view key);
NSUInteger count(const Ref<NSArray>& array);
id firstObject(const Ref<NSArray>& array);

// The object as the given class, or null when it is null or of another class.
template <class T>
Ref<T> As(const id& object) {
  // Most objects asked for are of exactly that class: one look at the type first, the walk
  // over the class tree only for the others.
  if (!object) return nullptr;
  const NSObject& value = *object;
  if (typeid(value) == typeid(T)) return std::static_pointer_cast<T>(object);
  return std::dynamic_pointer_cast<T>(object);
}
// The same for an object the caller gives up (a getter's answer): its count moves, not copied.
template <class T>
Ref<T> As(id&& object) {
  if (!object) return nullptr;
  const NSObject& value = *object;
  if (typeid(value) == typeid(T)) return std::static_pointer_cast<T>(std::move(object));
  return std::dynamic_pointer_cast<T>(std::move(object));
}
