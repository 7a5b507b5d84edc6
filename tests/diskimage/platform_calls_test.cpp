// The C-style object calls and the registry calls that vorn is written against.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "platform/cf_objects.h"
#include "platform/iokit/simulated/simulated_registry.h"

namespace {

using iokit::simulated::Entry;
using iokit::simulated::SimulatedRegistry;

// The caller owns the string that comes back and has to release it once, as with any Create call.
CFStringRef Make(const char* text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// Borrows value and releases nothing. The kind is checked before the cast, so an object of another
// kind gives a marker text that fails the comparison instead of being read as a string. value must
// not be null.
std::string TextOf(CFTypeRef value) {
  if (CFGetTypeID(value) != CFStringGetTypeID()) return "<not a string>";
  return CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8);
}

TEST(CFStrings, AreMadeOnlyFromBytesValidInTheirEncoding) {
  // 0xC3 opens a two-byte UTF-8 sequence, and the given length of 2 ends the input before its
  // second byte.
  const std::uint8_t invalid[] = {'a', 0xC3};
  const std::uint8_t accented[] = {'g', 'r', 0xC3, 0xBC, 'n'};
  EXPECT_EQ(CFStringCreateWithBytes(kCFAllocatorDefault, invalid, 2, kCFStringEncodingUTF8, false),
            nullptr);
  // Under ASCII the two bytes above 0x7F are refused, and with them the whole string.
  EXPECT_EQ(
      CFStringCreateWithBytes(kCFAllocatorDefault, accented, 5, kCFStringEncodingASCII, false),
      nullptr);
  EXPECT_EQ(CFStringCreateWithBytes(kCFAllocatorDefault, accented, 5, 0x0500, false), nullptr);
  CFStringRef string =
      CFStringCreateWithBytes(kCFAllocatorDefault, accented, 5, kCFStringEncodingUTF8, false);
  ASSERT_NE(string, nullptr);
  // The length counts UTF-16 units, not bytes: 0xC3 0xBC is one unit, so five bytes give 4.
  EXPECT_EQ(CFStringGetLength(string), 4);
  CFRelease(string);
}

TEST(CFStrings, ConvertBackIntoABufferThatFits) {
  // Five UTF-16 units, then a character outside the basic plane that takes two.
  CFStringRef string = Make("gr\xc3\xbcn \xf0\x9f\x98\x80");
  EXPECT_EQ(CFStringGetLength(string), 7);
  // The worst case is three UTF-8 bytes for a UTF-16 unit, so 7 units give 21. A character that
  // takes two units needs four bytes, which is less than the six allowed for it.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(7, kCFStringEncodingUTF8), 21);
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(7, kCFStringEncodingASCII), 7);
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(-1, kCFStringEncodingUTF8), kCFNotFound);
  // Three times LONG_MAX / 2 does not fit a CFIndex, so the answer is kCFNotFound and not a
  // wrapped size.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(LONG_MAX / 2, kCFStringEncodingUTF8), kCFNotFound);

  char buffer[32];
  const std::size_t bytes = std::strlen("gr\xc3\xbcn \xf0\x9f\x98\x80");
  // The text takes 10 bytes in UTF-8. A buffer of 10 leaves no place for the closing NUL and is
  // refused; 11 is just enough.
  EXPECT_FALSE(
      CFStringGetCString(string, buffer, static_cast<CFIndex>(bytes), kCFStringEncodingUTF8));
  ASSERT_TRUE(
      CFStringGetCString(string, buffer, static_cast<CFIndex>(bytes + 1), kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "gr\xc3\xbcn \xf0\x9f\x98\x80");
  // The 32 bytes would be ample here; the refusal comes from the two characters that ASCII cannot
  // express.
  EXPECT_FALSE(CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingASCII));
  CFRelease(string);
}

TEST(CFStrings, CompareLiterallyOrIgnoringCase) {
  struct Row {
    const char* a;
    const char* b;
    CFOptionFlags options;
    CFComparisonResult expected;
  };
  // Without options the units are compared one by one: "disk10" comes before "disk2" because '1'
  // is below '2', a prefix comes before the longer text, and capitals come before small letters.
  // Ignoring case turns "b" against "A" into 'b' against 'a', hence greater.
  for (const Row& row :
       {Row{"/dev/disk10", "/dev/disk2", 0, kCFCompareLessThan},
        Row{"/dev/disk4", "/dev/disk4s1", 0, kCFCompareLessThan},
        Row{"B", "a", 0, kCFCompareLessThan}, Row{"YES", "yes", 0, kCFCompareLessThan},
        Row{"YES", "yes", kCFCompareCaseInsensitive, kCFCompareEqualTo},
        Row{"nO", "no", kCFCompareCaseInsensitive, kCFCompareEqualTo},
        Row{"b", "A", kCFCompareCaseInsensitive, kCFCompareGreaterThan}}) {
    CFStringRef a = Make(row.a);
    CFStringRef b = Make(row.b);
    EXPECT_EQ(CFStringCompare(a, b, row.options), row.expected) << row.a << " vs " << row.b;
    CFRelease(a);
    CFRelease(b);
  }
}

TEST(CFStrings, FormatWithHandlesAndPrintfConversions) {
  CFStringRef name = Make("disk4s1");
  // "%@" takes a handle and prints a null one as "(null)". "%-4d" pads -7 on the right to "-7  ",
  // and "%5s" pads "ab" on the left to five places. The arguments are matched to the conversions
  // by position, so both lists must change together.
  CFStringRef line =
      CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("/dev/%@ %-4d|%llu|%5s|%%|%@"),
                               name, -7, 18446744073709551615ull, "ab", nullptr);
  EXPECT_EQ(TextOf(line), "/dev/disk4s1 -7  |18446744073709551615|   ab|%|(null)");
  CFRelease(line);
  CFRelease(name);
}

TEST(CFObjects, EqualityIsByValueAndKind) {
  std::int64_t one = 1;
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &one);
  CFNumberRef same = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &one);
  CFStringRef a = Make("x");
  EXPECT_TRUE(CFEqual(number, same));
  // A number holding 1 and the boolean true are different kinds, so they are unequal whatever
  // their values.
  EXPECT_FALSE(CFEqual(number, kCFBooleanTrue));
  EXPECT_TRUE(CFEqual(a, CFSTR("x")));
  EXPECT_FALSE(CFEqual(a, nullptr));
  // A null handle equals nothing, not even another null, so CFEqual cannot be used to find that
  // two handles are both absent.
  EXPECT_FALSE(CFEqual(nullptr, nullptr));
  // This compares the handles themselves: the same literal text gives the same object each time.
  // The test releases no CFSTR result, since it does not own one.
  EXPECT_EQ(CFSTR("x"), CFSTR("x"));
  CFRelease(number);
  CFRelease(same);
  CFRelease(a);
}

TEST(CFContainers, HoldWhatIsPutInAndHandItBack) {
  // The type callbacks make the dictionary retain what is put in and release what it drops; the
  // reference counts checked below depend on them.
  CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef value = Make("v");
  CFDictionarySetValue(dictionary, CFSTR("k"), value);
  EXPECT_EQ(CFGetRetainCount(value), 2);
  // A Get call hands back the very object that was stored, without a new reference, so the result
  // is not released here.
  EXPECT_EQ(CFDictionaryGetValue(dictionary, CFSTR("k")), value);
  // From here the dictionary holds the only reference, and the next lookup shows that this keeps
  // the string alive.
  CFRelease(value);
  EXPECT_EQ(TextOf(CFDictionaryGetValue(dictionary, CFSTR("k"))), "v");
  // Setting a key that exists replaces its value, so the count stays at 1. The old string loses
  // its last reference here, and value must not be used afterwards.
  CFDictionarySetValue(dictionary, CFSTR("k"), kCFBooleanFalse);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, CFSTR("k")), kCFBooleanFalse);
  EXPECT_EQ(CFDictionaryGetCount(dictionary), 1);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, CFSTR("missing")), nullptr);
  CFRelease(dictionary);
}

// Looks at the first character only, so that "c1" and "c2" count as equal and their order after
// the sort shows whether it is stable. context points to an int that counts the calls, which
// proves that it is passed through.
CFComparisonResult ByFirstLetter(CFTypeRef a, CFTypeRef b, void* context) {
  ++*static_cast<int*>(context);
  char x = TextOf(a)[0];
  char y = TextOf(b)[0];
  return x < y ? kCFCompareLessThan : x > y ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

TEST(CFContainers, SortTheRangeStably) {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (const char* text : {"z0", "c1", "a1", "c2", "a2", "b0"}) {
    CFStringRef string = Make(text);
    CFArrayAppendValue(array, string);
    // The array has its own reference by now, so the one from Make can go.
    CFRelease(string);
  }
  int calls = 0;
  // The range is a start and a length, so it covers indexes 1 to 4: c1, a1, c2, a2. "z0" and "b0"
  // lie outside it and keep their places, although a sort of the whole array would move both.
  CFArraySortValues(array, CFRangeMake(1, 4), ByFirstLetter, &calls);
  EXPECT_GT(calls, 0);
  std::vector<std::string> order;
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
    order.push_back(TextOf(CFArrayGetValueAtIndex(array, i)));
  EXPECT_EQ(order, (std::vector<std::string>{"z0", "a1", "a2", "c1", "c2", "b0"}));
  // Six values have indexes 0 to 5; index 6 is just past the end and gives null.
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 6), nullptr);
  CFRelease(array);
}

TEST(CFURLs, KeepTheSchemeAndDecodeThePath) {
  struct Row {
    const char* text;
    const char* scheme;  // null: none
    const char* path;    // null: no file-system representation
  };
  // The scheme keeps its case as written, "%20" becomes a space, and the host is not part of the
  // path. Text without a scheme is still a URL. "%00" would put a NUL inside a C string, so the
  // URL itself is made but its conversion fails.
  for (const Row& row :
       {Row{"file:///tmp/a%20b.img", "file", "/tmp/a b.img"},
        Row{"FILE:///tmp/x", "FILE", "/tmp/x"}, Row{"/var/disk.img", nullptr, "/var/disk.img"},
        Row{"relative/disk.img", nullptr, "relative/disk.img"},
        Row{"https://example.invalid/disk.img", "https", "/disk.img"},
        Row{"file:///tmp/nul%00byte", "file", nullptr}}) {
    SCOPED_TRACE(row.text);
    CFStringRef text = Make(row.text);
    CFURLRef url = CFURLCreateWithString(kCFAllocatorDefault, text, nullptr);
    ASSERT_NE(url, nullptr);
    CFStringRef scheme = CFURLCopyScheme(url);
    // A missing scheme is turned into empty text on both sides, so that one comparison serves the
    // rows with and without a scheme.
    EXPECT_EQ(scheme ? TextOf(scheme) : "", row.scheme ? row.scheme : "");
    std::uint8_t buffer[64];
    bool converted = CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer);
    EXPECT_EQ(converted, row.path != nullptr);
    // Both conditions are needed: buffer is filled only after a conversion, and a null row.path
    // must not reach the string comparison. A mismatch between the two has already been reported
    // above.
    if (converted && row.path) {
      EXPECT_STREQ(reinterpret_cast<char*>(buffer), row.path);
    }
    CFRelease(scheme);
    CFRelease(url);
    CFRelease(text);
  }
  CFStringRef blank = Make("/tmp/a b.img");
  // A bare space is not allowed in URL text, so no URL is made; the first row of the table has the
  // same kind of path with the space written as "%20".
  EXPECT_EQ(CFURLCreateWithString(kCFAllocatorDefault, blank, nullptr), nullptr);
  CFRelease(blank);

  // A path that does not fit the buffer with its NUL is refused, not cut.
  CFStringRef exact = Make("/abc");
  CFURLRef url = CFURLCreateWithString(kCFAllocatorDefault, exact, nullptr);
  // "/abc" and its NUL take exactly 5 bytes.
  std::uint8_t small[5];
  EXPECT_TRUE(CFURLGetFileSystemRepresentation(url, true, small, 5));
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, true, small, 4));
  CFRelease(url);
  CFRelease(exact);
}

TEST(CFPropertyLists, SerializeAsXMLOrGiveNothing) {
  CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(dictionary, CFSTR("flag"), kCFBooleanTrue);
  CFDataRef xml = CFPropertyListCreateData(kCFAllocatorDefault, dictionary,
                                           kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  ASSERT_NE(xml, nullptr);
  // The data is bytes with a length and no closing NUL, so the length has to be passed along.
  std::string text(reinterpret_cast<const char*>(CFDataGetBytePtr(xml)),
                   static_cast<std::size_t>(CFDataGetLength(xml)));
  EXPECT_NE(text.find("<key>flag</key>"), std::string::npos);
  EXPECT_NE(text.find("<true/>"), std::string::npos);
  CFRelease(xml);

  // XML 1.0 has no way to write the character 0x07, not even as an escape. This one value makes
  // the whole dictionary, which was serialized a moment ago, give null.
  CFStringRef control = Make("bell\x07");
  CFDictionarySetValue(dictionary, CFSTR("note"), control);
  EXPECT_EQ(CFPropertyListCreateData(kCFAllocatorDefault, dictionary, kCFPropertyListXMLFormat_v1_0,
                                     0, nullptr),
            nullptr);
  CFRelease(control);
  CFRelease(dictionary);
}

TEST(CFUUIDs, AreNewEachTime) {
  CFUUIDRef a = CFUUIDCreate(kCFAllocatorDefault);
  CFUUIDRef b = CFUUIDCreate(kCFAllocatorDefault);
  CFStringRef x = CFUUIDCreateString(kCFAllocatorDefault, a);
  CFStringRef y = CFUUIDCreateString(kCFAllocatorDefault, b);
  // 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(CFStringGetLength(x), 36);
  EXPECT_FALSE(CFEqual(x, y));
  for (CFTypeRef object : {CFTypeRef(a), CFTypeRef(b), CFTypeRef(x), CFTypeRef(y)})
    CFRelease(object);
}

TEST(CFRunLoops, HoldTheirSourcesByMode) {
  // The test never runs the loop, so the callback can be empty.
  CFRunLoopSourceContext context{0, nullptr, [](void*) {}};
  CFRunLoopSourceRef source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
  EXPECT_TRUE(CFRunLoopContainsSource(loop, source, kCFRunLoopDefaultMode));
  EXPECT_FALSE(CFRunLoopContainsSource(loop, source, CFSTR("other")));
  // One reference is the test's own from the Create call, the other is held by the loop until the
  // source is removed.
  EXPECT_EQ(CFGetRetainCount(source), 2);
  CFRunLoopRemoveSource(loop, source, kCFRunLoopDefaultMode);
  EXPECT_FALSE(CFRunLoopContainsSource(loop, source, kCFRunLoopDefaultMode));
  EXPECT_EQ(CFGetRetainCount(source), 1);
  CFRelease(source);
}

// ---------------------------------------------------------------------------------------------
// Registry calls

class RegistryCalls : public ::testing::Test {
 protected:
  // The registry is one object shared by the whole process. The tests count calls and closes from
  // zero, so each has to start from a reset.
  void SetUp() override { registry.reset(); }
  // A test must release or close each registry handle it gets, or it fails here even when its own
  // checks pass.
  void TearDown() override { EXPECT_EQ(iokit::LiveHandleCount(), 0u); }
  SimulatedRegistry& registry = SimulatedRegistry::shared();
};

TEST_F(RegistryCalls, SearchFindsTheNearestAncestorThatHasTheProperty) {
  Ref<Entry> medium = registry.add("IOMedia");
  Ref<Entry> parent = registry.make("IOMedia");
  Ref<Entry> grandparent = registry.make("AttachEntry");
  medium->addParent(parent);
  parent->addParent(grandparent);
  parent->addParent(medium);  // a loop must not hang the search
  grandparent->set("id", NSString::string("far"));

  // The lookup consumes the matching dictionary, so the test does not release it.
  io_service_t service =
      IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("IOMedia"));
  ASSERT_NE(service, IO_OBJECT_NULL);
  // One flag lets the search go beyond the entry itself, the other turns it towards the parents
  // instead of the children.
  const IOOptionBits upward = kIORegistryIterateRecursively | kIORegistryIterateParents;
  // The search passes the medium and its parent, neither of which has "id" yet, and ends at the
  // grandparent. The value found is owned by the caller.
  CFTypeRef found = IORegistryEntrySearchCFProperty(service, kIOServicePlane, CFSTR("id"),
                                                    kCFAllocatorDefault, upward);
  EXPECT_EQ(TextOf(found), "far");
  CFRelease(found);
  EXPECT_EQ(IORegistryEntrySearchCFProperty(service, kIOServicePlane, CFSTR("id"),
                                            kCFAllocatorDefault, 0),
            nullptr);
  EXPECT_EQ(IORegistryEntryCreateCFProperty(service, CFSTR("id"), kCFAllocatorDefault, 0), nullptr);

  // Two ancestors have the property now, one step and two steps away; the closer one has to win.
  parent->set("id", NSString::string("near"));
  found = IORegistryEntrySearchCFProperty(service, kIOServicePlane, CFSTR("id"),
                                          kCFAllocatorDefault, upward);
  EXPECT_EQ(TextOf(found), "near");
  CFRelease(found);
  // The links were made in the service plane, so a search in another plane finds nothing although
  // two ancestors have the property.
  EXPECT_EQ(IORegistryEntrySearchCFProperty(service, "IODeviceTree", CFSTR("id"),
                                            kCFAllocatorDefault, upward),
            nullptr);
  IOObjectRelease(service);
  // Undoes the loop made above, in which medium and parent are each other's parent.
  parent->removeParents();
}

TEST_F(RegistryCalls, IteratorsWalkTheMatchesAndGoStaleOnAChange) {
  registry.add("IOMedia")->set("BSD Name", NSString::string("a"));
  registry.add("IOMedia")->set("BSD Name", NSString::string("b"));
  io_iterator_t iterator = IO_OBJECT_NULL;
  ASSERT_EQ(
      IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("IOMedia"), &iterator),
      kIOReturnSuccess);
  EXPECT_TRUE(IOIteratorIsValid(iterator));
  // A change to the registry after the iterator was made turns it invalid; the reset below makes
  // it valid again and starts it over, which is why "c" is among the names.
  registry.add("IOMedia")->set("BSD Name", NSString::string("c"));
  EXPECT_FALSE(IOIteratorIsValid(iterator));
  IOIteratorReset(iterator);
  EXPECT_TRUE(IOIteratorIsValid(iterator));
  std::string names;
  // The walk ends at the null handle. Each object handed out is a handle of its own and is
  // released inside the loop.
  while (io_object_t object = IOIteratorNext(iterator)) {
    CFTypeRef name =
        IORegistryEntryCreateCFProperty(object, CFSTR("BSD Name"), kCFAllocatorDefault, 0);
    names += TextOf(name);
    CFRelease(name);
    EXPECT_EQ(IOObjectRelease(object), kIOReturnSuccess);
  }
  EXPECT_EQ(names, "abc");
  // The iterator starts with one reference and this makes two. Two releases use them up, so the
  // third meets a handle that no longer exists and gets an error.
  EXPECT_EQ(IOObjectRetain(iterator), kIOReturnSuccess);
  EXPECT_EQ(IOObjectRelease(iterator), kIOReturnSuccess);
  EXPECT_EQ(IOObjectRelease(iterator), kIOReturnSuccess);
  EXPECT_EQ(IOObjectRelease(iterator), kIOReturnBadArgument);
}

TEST_F(RegistryCalls, ConnectionsCallTheDriverAndClose) {
  // The test adds no entry for the driver; this setting is what lets the lookup below find one.
  registry.driver = iokit::simulated::Driver::Present;
  io_service_t driver =
      IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("IOHDIXController"));
  ASSERT_NE(driver, IO_OBJECT_NULL);
  io_connect_t connection = IO_OBJECT_NULL;
  ASSERT_EQ(IOServiceOpen(driver, mach_task_self(), 0, &connection), kIOReturnSuccess);
  std::uint8_t input[3] = {1, 2, 3};
  std::uint8_t output[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  // Goes in as the room in output, 8 bytes, and comes back as the size of the answer, 4.
  std::size_t outputSize = sizeof output;
  EXPECT_EQ(IOConnectCallStructMethod(connection, 7, input, sizeof input, output, &outputSize),
            kIOReturnSuccess);
  EXPECT_EQ(outputSize, 4u);
  // Stops the test here if no call was recorded, because the next lines read calls[0].
  ASSERT_EQ(registry.calls.size(), 1u);
  EXPECT_EQ(registry.calls[0].selector, 7u);
  EXPECT_EQ(registry.calls[0].record, (std::vector<std::uint8_t>{1, 2, 3}));
  // Closing ends the connection handle, so the call after it fails. The driver's service handle is
  // separate and still has to be released.
  EXPECT_EQ(IOServiceClose(connection), kIOReturnSuccess);
  EXPECT_EQ(registry.closes, 1);
  EXPECT_EQ(IOConnectCallStructMethod(connection, 0, input, 3, output, &outputSize),
            kIOReturnBadArgument);
  IOObjectRelease(driver);
}

}  // namespace
