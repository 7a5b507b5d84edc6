// The extension host's options and its answers, with a provider of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/json_input.h"
#include "platform/extension/host_options.h"
#include "platform/extension/request_handler.h"

namespace {

using ::testing::StartsWith;

// Leaves the XDG folders unset, so paths parsed with this environment fall back to folders under
// home. A test that needs the XDG case fills those fields in on the returned copy.
ExtensionHostEnvironment Environment(bool terminal = false) {
  ExtensionHostEnvironment environment;
  environment.home = "/home/ada";
  environment.standardInputIsTerminal = terminal;
  return environment;
}

// With no arguments the alert mode depends on whether standard input is a terminal: false gives
// Unavailable, true gives Terminal. The XDG folders, once set, replace the home-based ones, so
// /data takes the place of /home/ada/.local/share.
TEST(ExtensionHostOptionsTest, DefaultsComeFromTheEnvironment) {
  ExtensionHostOptions options;
  std::string error;
  ASSERT_TRUE(ParseExtensionHostOptions({}, Environment(), &options, &error));
  EXPECT_EQ(options.photoLibraryPath, "/home/ada/.local/share/vantrell/photo-library.sqlite");
  EXPECT_EQ(options.defaultsPath, "/home/ada/.config/VantrellTopShelfExtension/defaults.plist");
  // A default path must stay distinguishable from one named on the command line, even though both
  // end up in photoLibraryPath.
  EXPECT_FALSE(options.photoLibraryPathGiven);
  EXPECT_FALSE(options.storeDemoMode);
  EXPECT_FALSE(options.logInfo);
  EXPECT_EQ(options.alert, AlertMode::Unavailable);

  ExtensionHostEnvironment xdg = Environment(true);
  xdg.xdgDataHome = "/data";
  xdg.xdgConfigHome = "/config";
  // The same options object is parsed into again, so values from the first call, such as
  // AlertMode::Unavailable, have to be overwritten and not kept.
  ASSERT_TRUE(ParseExtensionHostOptions({}, xdg, &options, &error));
  EXPECT_EQ(options.photoLibraryPath, "/data/vantrell/photo-library.sqlite");
  EXPECT_EQ(options.defaultsPath, "/config/VantrellTopShelfExtension/defaults.plist");
  EXPECT_EQ(options.alert, AlertMode::Terminal);
}

TEST(ExtensionHostOptionsTest, EveryOptionIsRead) {
  ExtensionHostOptions options;
  std::string error;
  // The environment claims a terminal, which alone would give AlertMode::Terminal. Getting
  // Alternate therefore shows that an explicit --alert wins over the environment.
  ASSERT_TRUE(ParseExtensionHostOptions(
      {"--photo-library", "/tmp/l.sqlite", "--defaults", "/tmp/d.plist", "--store-demo-mode",
       "--alert", "alternate", "--log-level", "info"},
      Environment(true), &options, &error));
  EXPECT_EQ(options.photoLibraryPath, "/tmp/l.sqlite");
  EXPECT_TRUE(options.photoLibraryPathGiven);
  EXPECT_EQ(options.defaultsPath, "/tmp/d.plist");
  EXPECT_TRUE(options.storeDemoMode);
  EXPECT_EQ(options.alert, AlertMode::Alternate);
  EXPECT_TRUE(options.logInfo);

  // The remaining words --alert accepts. They are parsed with no terminal, so "tty" giving
  // Terminal shows that the named mode does not depend on what standard input is.
  const std::pair<const char*, AlertMode> modes[] = {
      {"tty", AlertMode::Terminal}, {"default", AlertMode::Default},
      {"other", AlertMode::Other},  {"cancel", AlertMode::Cancel},
      {"none", AlertMode::None},    {"unavailable", AlertMode::Unavailable}};
  for (const auto& [name, mode] : modes) {
    ASSERT_TRUE(ParseExtensionHostOptions({"--alert", name}, Environment(), &options, &error))
        << name;
    EXPECT_EQ(options.alert, mode) << name;
  }
}

TEST(ExtensionHostOptionsTest, BadOptionsAreRefusedWithAReason) {
  // Each case pairs arguments with the exact error text. Values are case-sensitive, so "TTY" is
  // refused where "tty" is taken. An empty path gets a different message from a missing value, and
  // --help does not end the parse: the unknown option after it is still reported.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--alert"}, "option --alert needs a value"},
      {{"--alert", "TTY"}, "bad value for --alert: TTY"},
      {{"--log-level", "error"}, "bad value for --log-level: error"},
      {{"--photo-library", ""}, "option --photo-library needs a non-empty value"},
      {{"--help", "--nope"}, "unknown option --nope"},
  };
  for (const auto& [arguments, reason] : cases) {
    // Fresh objects for each case, so a message left by the previous one cannot satisfy the
    // comparison below.
    ExtensionHostOptions options;
    std::string error;
    EXPECT_FALSE(ParseExtensionHostOptions(arguments, Environment(), &options, &error)) << reason;
    EXPECT_EQ(error, reason);
  }
}

// A provider whose answers the test sets.
class ScriptedProvider : public TVTopShelfContentProvider,
                         public TVTopShelfCustomActionPerformingDelegate {
 public:
  // Calls the handler before returning, or drops it when answers is false. That second path stands
  // in for an extension that never completes its request.
  void loadTopShelfContentWithCompletionHandler(const ContentCompletionHandler& handler) override {
    if (answers) handler(content);
  }
  // Records the arguments before deciding whether to answer, so a test can inspect what the
  // request handler passed on. Each call overwrites all four seen fields, nulls included.
  void performCustomActionWithURL(const Ref<NSURL>& url, const Ref<NSDictionary>& actionUserInfo,
                                  const Ref<NSString>& item, const Ref<NSDictionary>& itemUserInfo,
                                  const ActionCompletionHandler& handler) override {
    seenURL = url;
    seenActionUserInfo = actionUserInfo;
    seenItem = item;
    seenItemUserInfo = itemUserInfo;
    if (answers) handler(result);
  }

  // Governs both methods: false means that neither completion handler is called.
  bool answers = true;
  // Null until a test sets it, and a null content is still passed to the handler as an answer.
  Ref<TVTopShelfContent> content;
  // Starts as a real object, so tests can set success or a content change on it without creating
  // one first.
  Ref<TVTopShelfActionResult> result = TVTopShelfActionResult::init();
  Ref<NSURL> seenURL;
  Ref<NSDictionary> seenActionUserInfo;
  Ref<NSString> seenItem;
  Ref<NSDictionary> seenItemUserInfo;
};

TEST(ExtensionRequestHandlerTest, EveryMemberOfAnItemIsWrittenEvenWhenNull) {
  auto provider = std::make_shared<ScriptedProvider>();
  // This item has no identifier, no user info and an action without a URL. The answer must still
  // carry the members, with userInfo holding the identifier key as null, so a reader of the line
  // can rely on a fixed shape.
  auto bare = TVTopShelfCarouselItem::initWithIdentifier(nullptr);
  bare->setPlayAction(TVTopShelfAction::initWithURL(nullptr));
  auto custom = TVTopShelfCarouselItem::initWithIdentifier(NSString::string("M1"));
  // The custom action class is what makes the answer say "type":"custom"; the plain
  // TVTopShelfAction above is written as "url".
  auto action = TVTopShelfCustomAction::initWithURL(NSURL::URLWithString("x-test:act"));
  action->_setTitle(NSString::string("Act"));
  custom->setDisplayAction(action);
  // The object comes first and the key second, so this maps VantrellMemoryIdentifierKey to "M1".
  custom->_setUserInfo(NSDictionary::dictionaryWithObject(
      NSString::string("M1"), NSString::string("VantrellMemoryIdentifierKey")));
  provider->content = TVTopShelfCarouselContent::initWithStyle(
      TVTopShelfCarouselContentStyleActionsPhotos, NSArray::arrayWithObjects({bare, custom}));
  ExtensionRequestHandler handler(provider);
  // The comparison is on the whole text, so the order of the members and of the items counts as
  // part of the format. Adding or moving a member means changing this string too.
  EXPECT_EQ(handler.answer("{\"request\":\"loadTopShelfContent\"}"),
            "{\"content\":{\"style\":\"actionsPhotos\",\"items\":["
            "{\"identifier\":null,\"title\":null,\"contextTitle\":null,\"userInfo\":{"
            "\"VantrellMemoryIdentifierKey\":null},"
            "\"playAction\":{\"type\":\"url\",\"url\":null,\"title\":null},\"displayAction\":null,"
            "\"photosAssetIdentifier\":null},"
            "{\"identifier\":\"M1\",\"title\":null,\"contextTitle\":null,\"userInfo\":{"
            "\"VantrellMemoryIdentifierKey\":\"M1\"},"
            "\"playAction\":null,\"displayAction\":{\"type\":\"custom\",\"url\":\"x-test:act\","
            "\"title\":\"Act\"},"
            "\"photosAssetIdentifier\":null}]}}");
}

TEST(ExtensionRequestHandlerTest,
     UserInfoKeepsItsStringsAfterTheIdentifierAndTextsStayOneLineOfUtf8) {
  auto provider = std::make_shared<ScriptedProvider>();
  auto item = TVTopShelfCarouselItem::initWithIdentifier(NSString::string("M\"1"));
  // Bytes that are no UTF-8, as a string made from outside bytes may hold them.
  item->setTitle(NSString::string("caf\xC3 \xFF"));
  // A raw newline would split the answer in two for a reader that takes one line per answer, so it
  // must come out as the escape \n.
  item->setContextTitle(NSString::string("line\none\ttab"));
  // Four entries test the filtering and the order. The identifier holds a number, so its key stays
  // but its value becomes null; the boolean under "B" is left out; "A" is written before "Z"
  // although it was set later.
  Ref<NSMutableDictionary> userInfo = NSMutableDictionary::dictionary();
  userInfo->setObject(NSString::string("z"), "Z");
  userInfo->setObject(NSNumber::numberWithLongLong(5), "VantrellMemoryIdentifierKey");
  userInfo->setObject(NSNumber::numberWithBool(true), "B");
  userInfo->setObject(NSString::string("a"), "A");
  item->_setUserInfo(userInfo);
  provider->content = TVTopShelfCarouselContent::initWithStyle(
      TVTopShelfCarouselContentStyleActionsPhotos, NSArray::arrayWithObjects({item}));
  ExtensionRequestHandler handler(provider);
  EXPECT_EQ(handler.answer("{\"request\":\"loadTopShelfContent\"}"),
            "{\"content\":{\"style\":\"actionsPhotos\",\"items\":["
            "{\"identifier\":\"M\\\"1\",\"title\":\"caf\xEF\xBF\xBD "
            "\xEF\xBF\xBD\",\"contextTitle\":\"line\\none\\ttab\","
            "\"userInfo\":{\"VantrellMemoryIdentifierKey\":null,\"A\":\"a\",\"Z\":\"z\"},"
            "\"playAction\":null,\"displayAction\":null,\"photosAssetIdentifier\":null}]}}");

  // The handler keeps using the same provider, so changing the provider's result here affects the
  // next answer.
  provider->result->setSuccess(true);
  auto update = TVTopShelfContentUpdate::init();
  update->setItemIdentifiersToRemove(NSSet::setWithObject(NSString::string("M1")));
  provider->result->setContentChange(update);
  // The request names no URL, item or user info, and is still carried out: those members are
  // optional.
  EXPECT_EQ(
      handler.answer("{\"request\":\"performCustomAction\"}"),
      "{\"result\":{\"success\":true,\"contentChange\":{\"itemIdentifiersToRemove\":[\"M1\"]}}}");
}

TEST(ExtensionRequestHandlerTest, RequestMembersReachTheProviderOnlyWithTheirTypes) {
  auto provider = std::make_shared<ScriptedProvider>();
  ExtensionRequestHandler handler(provider);
  // Members of the wrong type are dropped one by one, not the dictionary around them. In
  // actionUserInfo "a" stays and the number "b" goes; in itemUserInfo the null "n" goes. Each
  // dictionary ends with a count of 1.
  handler.answer(
      "{\"request\":\"performCustomAction\",\"url\":\"x-test:a\",\"actionUserInfo\":{\"a\":\"1\","
      "\"b\":2},"
      "\"itemIdentifier\":\"M1\",\"itemUserInfo\":{\"VantrellMemoryIdentifierKey\":\"M1\",\"n\":"
      "null}}");
  EXPECT_EQ(provider->seenURL->absoluteString()->UTF8String(), "x-test:a");
  EXPECT_EQ(provider->seenItem->UTF8String(), "M1");
  // Stops the test here on null, since the next line calls through the reference.
  ASSERT_NE(provider->seenActionUserInfo, nullptr);
  EXPECT_EQ(provider->seenActionUserInfo->count(), 1u);
  EXPECT_EQ(provider->seenItemUserInfo->count(), 1u);

  // The fields still hold the first request's values, so finding null below proves that the
  // provider was called again. A URL with a space, a user info that is a number and absent members
  // all arrive as null.
  handler.answer("{\"request\":\"performCustomAction\",\"url\":\"has space\",\"itemUserInfo\":5}");
  EXPECT_EQ(provider->seenURL, nullptr);
  EXPECT_EQ(provider->seenItem, nullptr);
  EXPECT_EQ(provider->seenItemUserInfo, nullptr);
  EXPECT_EQ(provider->seenActionUserInfo, nullptr);
}

TEST(ExtensionRequestHandlerTest, AProviderThatDoesNotAnswerGivesAnError) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->answers = false;
  ExtensionRequestHandler handler(provider);
  // The answer is optional. With value_or("") a missing answer turns into an empty string, which
  // fails the prefix check instead of being dereferenced.
  EXPECT_THAT(handler.answer("{\"request\":\"loadTopShelfContent\"}").value_or(""),
              StartsWith("{\"error\":"));
  EXPECT_THAT(handler.answer("{\"request\":\"performCustomAction\"}").value_or(""),
              StartsWith("{\"error\":"));
}

TEST(ExtensionRequestHandlerTest, AProviderWithoutCustomActionsSaysSo) {
  // The base provider does not derive from the custom action delegate, so the action request gets
  // a fixed error. Loading still works and reports null content, which is an answer and not an
  // error.
  ExtensionRequestHandler handler(std::make_shared<TVTopShelfContentProvider>());
  EXPECT_EQ(handler.answer("{\"request\":\"performCustomAction\"}"),
            "{\"error\":\"the extension performs no custom actions\"}");
  EXPECT_EQ(handler.answer("{\"request\":\"loadTopShelfContent\"}"), "{\"content\":null}");
}

TEST(ExtensionRequestHandlerTest, MalformedAndBlankLines) {
  ExtensionRequestHandler handler(std::make_shared<ScriptedProvider>());
  // Blank input gives no answer at all, unlike malformed input, which gives an error. A caller
  // must therefore handle nullopt as nothing to write.
  EXPECT_EQ(handler.answer(""), std::nullopt);
  EXPECT_EQ(handler.answer(" \t\r"), std::nullopt);
  // Covers broken JSON, valid JSON that is not an object, a request member that is null or empty,
  // a valid request with text after it, and bytes that are not UTF-8.
  const char* bad[] = {"{",
                       "nul",
                       "\"loadTopShelfContent\"",
                       "{\"request\":null}",
                       "{\"request\":\"\"}",
                       "{\"request\":\"loadTopShelfContent\"} trailing",
                       "\xff\xfe"};
  for (const char* line : bad) {
    std::optional<std::string> answer = handler.answer(line);
    ASSERT_TRUE(answer) << line;
    EXPECT_THAT(*answer, StartsWith("{\"error\":\"")) << line;
    // The error may describe the bad input, but it has to stay on one line like other answers.
    EXPECT_EQ(answer->find('\n'), std::string::npos) << line;
  }
}

// The plain form is taken without the JSON reader, so it must agree with the reader: every line
// taken is the content request to it, and every content request gets the same answer either way.
TEST(ExtensionRequestHandlerTest, ThePlainContentRequestAgreesWithTheJsonLibrary) {
  struct Case {
    std::string_view line;
    bool plain;
  } cases[] = {
      {"{\"request\":\"loadTopShelfContent\"}", true},
      {" \t{ \"request\" :\r\"loadTopShelfContent\"\n}\r\n", true},
      {"{\"request\":\"loadTopShelfContent\"} ", true},
      // Content requests the JSON library reads.
      {"{\"request\":\"loadTopShelf\\u0043ontent\"}", false},
      {"{\"\\u0072equest\":\"loadTopShelfContent\"}", false},
      {"{\"request\":\"loadTopShelfContent\",\"extra\":1}", false},
      {"{\"extra\":[],\"request\":\"loadTopShelfContent\"}", false},
      // Lines that are no content request.
      {"{\"request\":\"loadTopShelfContent\"", false},
      {"{\"request\":\"loadTopShelfContent\"}}", false},
      {"{\"request\":\"loadTopShelfContent\"} x", false},
      {"{\"request\":\"loadTopShelfContentX\"}", false},
      {"{\"request\":\"loadTopShelfContent\"\f}", false},
      {"{\"request\":loadTopShelfContent}", false},
      {"{\"request\"\"loadTopShelfContent\"}", false},
      {"[\"request\",\"loadTopShelfContent\"]", false},
      {"{\"Request\":\"loadTopShelfContent\"}", false},
      {std::string_view("{\"request\":\"loadTopShelfContent\"}\0", 34), false},
  };
  auto provider = std::make_shared<ScriptedProvider>();
  auto item = TVTopShelfCarouselItem::initWithIdentifier(NSString::string("memory-1"));
  provider->content = TVTopShelfCarouselContent::initWithStyle(
      TVTopShelfCarouselContentStyleActionsPhotos, NSArray::arrayWithObjects({item}));
  ExtensionRequestHandler handler(provider);
  // The first case serves as the reference answer, so it must remain a content request if the
  // table is reordered. The prefix check below keeps an error from becoming the reference.
  const std::optional<std::string> content = handler.answer(cases[0].line);
  ASSERT_TRUE(content);
  ASSERT_THAT(*content, StartsWith("{\"content\":{"));
  for (const Case& test : cases) {
    std::string_view line = test.line;
    EXPECT_EQ(IsPlainContentRequest(line), test.plain) << line;
    // Declared inside the loop so that it starts as null for each line. The return value of
    // ParseJson is not used: a line that cannot be read must simply not leave a content request
    // here.
    nlohmann::json parsed;
    std::string error;
    ParseJson(line, &parsed, &error);
    // The order matters: contains and the lookup make sense only on an object, and indexing a
    // non-const object by an absent key would insert it.
    bool isContent = parsed.is_object() && parsed.contains("request") &&
                     parsed["request"] == "loadTopShelfContent";
    // Checked in one direction only. A content request that is not plain is allowed, since the
    // JSON reader handles it; a plain line that is no content request would be answered wrongly.
    if (test.plain) {
      EXPECT_TRUE(isContent) << line;
    }
    std::optional<std::string> answer = handler.answer(line);
    ASSERT_TRUE(answer) << line;
    if (isContent) {
      EXPECT_EQ(*answer, *content) << line;
    } else {
      EXPECT_THAT(*answer, StartsWith("{\"error\":\"")) << line;
    }
  }
}

}  // namespace
