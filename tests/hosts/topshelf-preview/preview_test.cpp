/*
 * Checks the preview page and the preview tool, from the rendered text up to a real browser. The
 * page tests call RenderPreviewPage with an answer and a lookup that turns an asset identifier
 * into a file path, and then search the HTML. The tool tests start the executable with an argument
 * vector and check status, messages and the files left behind. Much of the input is odd on
 * purpose: members of wrong types, paths that are no plain images, oversized or broken JSON and
 * outputs that cannot be written. The browser test skips itself where Chromium is not installed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "hosts/topshelf-preview/preview_page.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json Fixture() {
  return json::parse(ReadFile(fs::path(FIXTURES_DIR) / "answer.json"));
}

// Gives a path for A1 alone, so the fixture's other asset, A-missing, always takes the placeholder
// branch.
AssetImageLookup FixtureImages() {
  return [](const std::string& asset) -> std::optional<std::string> {
    if (asset == "A1") return (fs::path(FIXTURES_DIR) / "key-photo.png").string();
    return std::nullopt;
  };
}

// What the tool wrote on either stream, and its status.
std::pair<std::string, int> RunPreview(const std::vector<std::string>& arguments) {
  // The arguments reach the tool as they are, with no shell to split or expand them. Standard
  // output comes first in the result, then standard error, whatever order they were written in.
  std::vector<std::string> argv = {PREVIEW_EXECUTABLE};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessResult result = RunProcess(argv);
  return {result.out + result.err, result.status};
}

TEST(PreviewPageTest, ShowsEachItemWithItsPhotoTextsAndButtons) {
  std::string page = RenderPreviewPage(Fixture(), FixtureImages(), "Carousel");
  EXPECT_NE(page.find("data-identifier=\"M1\""), std::string::npos);
  // iVBORw0KGgo is the base64 form of the PNG signature, so this proves that image bytes are
  // embedded without tying the test to one picture.
  EXPECT_NE(
      page.find("<img class=\"key-photo\" alt=\"A1\" src=\"data:image/png;base64,iVBORw0KGgo"),
      std::string::npos);
  EXPECT_NE(page.find("<div class=\"key-photo missing\">A-missing</div>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"context-title\">June 2024</div>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"button-title\">Play</span><code class=\"target\">"
                      "com.obrix.Vantrell://top-shelf__M1__1</code>"),
            std::string::npos);
  EXPECT_NE(
      page.find("<span class=\"button-title\">Delete</span><code class=\"target\">"
                "VantrellDeleteMemoryActionURLString</code><span class=\"kind\">custom action"),
      std::string::npos);
  EXPECT_NE(page.find("<code class=\"target\">(no URL)</code>"), std::string::npos);
}

TEST(PreviewPageTest, AnswerTextNeverBecomesMarkupOrLinks) {
  // The caption is hostile too, since it comes from the caller and must be escaped like the
  // answer's own text.
  std::string page = RenderPreviewPage(Fixture(), FixtureImages(), "<b>caption</b>");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("SUMMER &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("href="), std::string::npos);
}

// An answer of the right shape with members of other types is still shown, never a fault.
TEST(PreviewPageTest, MembersOfOtherTypesAreLeftOut) {
  // The first four items are no objects at all. The last is an object whose identifier is the only
  // member of a fitting type.
  json answer = json::parse(R"({"content":{"style":7,"items":[1,"x",null,[],
      {"identifier":"M1","title":["T"],"playAction":"play",
       "displayAction":{"type":3,"url":{},"title":null},
       "photosAssetIdentifier":5}]}})");
  std::string page = RenderPreviewPage(answer, FixtureImages(), "");
  EXPECT_NE(page.find("<li class=\"item\" data-identifier=\"M1\">"), std::string::npos);
  // An item that is no object must be dropped, not shown as an entry with an empty identifier.
  EXPECT_EQ(page.find("<li class=\"item\" data-identifier=\"\">"), std::string::npos);
  // The asset identifier is the number 5, so there is no name to show and the placeholder says "no
  // photo". A string without a picture would show that string instead.
  EXPECT_NE(page.find("<div class=\"key-photo missing\">no photo</div>"), std::string::npos);
}

TEST(PreviewPageTest, NullContentSaysSo) {
  // With no content there are no items and so no pictures to find, which is why the lookup may be
  // null.
  std::string page = RenderPreviewPage(json::parse(R"({"content":null})"), nullptr, "");
  EXPECT_NE(page.find("No top-shelf content"), std::string::npos);
  EXPECT_EQ(page.find("<li"), std::string::npos);
}

// A resource path is data: whatever it names that is not a plain image file of bounded size is
// no photo, and nothing of it reaches the page.
TEST(PreviewPageTest, OnlyPlainImageFilesBecomePhotos) {
  TemporaryFolder folder;
  std::string png = ReadFile(fs::path(FIXTURES_DIR) / "key-photo.png");
  std::string secret = folder.write("secret.txt", "root:SECRET-LINE:19000:0:99999:7:::\n");
  // The link has an image's name but leads to a text file. The next one leads to a real PNG and is
  // refused as well, so it is the link itself that counts, not what it points to.
  MakeSymlink(secret, folder / "secret-link.png");
  MakeSymlink(folder.write("real.png", png), folder / "photo-link.png");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test rather
  // than fail it.
  ASSERT_EQ(mkfifo((folder / "fifo.png").c_str(), 0600), 0);
  // /dev/zero never ends, so reading until the end of the file would not return.
  MakeSymlink("/dev/zero", folder / "zero.png");
  // Starts with the real PNG, so the type is right and only the size can be the reason: 16777216
  // bytes of padding plus the picture itself is just over 16 MiB.
  std::string oversized = folder.write("oversized.png", png + std::string(16 * 1024 * 1024, 'x'));
  std::string text = folder.write("text.png", "not an image at all");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"symlink to a secret", folder / "secret-link.png"},
      {"symlink to a real image", folder / "photo-link.png"},
      {"FIFO", folder / "fifo.png"},
      {"device", "/dev/zero"},
      {"symlink to a device", folder / "zero.png"},
      {"folder", folder.path()},
      {"over 16 MiB", oversized},
      {"no image bytes", text},
      {"missing", folder / "missing.png"},
  };
  for (const auto& [name, path] : refused) {
    // The init-capture gives the structured binding a name of its own, as C++17 does not let a
    // lambda capture a binding directly. The reference is good because the lambda is used only
    // within this round.
    AssetImageLookup images = [&path =
                                   path](const std::string& asset) -> std::optional<std::string> {
      if (asset == "A1") return path;
      return std::nullopt;
    };
    std::string page = RenderPreviewPage(Fixture(), images, "");
    // No other asset has a path in this lookup, so an img element could come only from the path
    // under test.
    EXPECT_EQ(page.find("<img"), std::string::npos) << name;
    // A refused file looks just like an asset without a picture: the placeholder shows the
    // identifier and not the path.
    EXPECT_NE(page.find("<div class=\"key-photo missing\">A1</div>"), std::string::npos) << name;
  }

  // The length of 14 is needed because the literal holds zero bytes, at the first of which a plain
  // conversion would stop: 6 for "GIF89a", 7 for the bytes after it and 1 for the semicolon.
  // R0lGODlh below is "GIF89a" in base64.
  std::string gif =
      folder.write("photo.dat", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14));
  AssetImageLookup images = [&](const std::string& asset) -> std::optional<std::string> {
    if (asset == "A1") return gif;
    return std::nullopt;
  };
  // The type comes from the bytes, not from the name.
  EXPECT_NE(RenderPreviewPage(Fixture(), images, "").find("src=\"data:image/gif;base64,R0lGODlh"),
            std::string::npos);
}

TEST(PreviewToolTest, WritesThePageAndRefusesWhatIsNoAnswer) {
  TemporaryFolder temporary;
  fs::path folder = temporary.path();
  fs::path answer = folder / "session.jsonl";
  // A session file holds several answers. The first has no content change and the end is blank, so
  // the tool has to find the content answer between them.
  WriteFile(answer, "{\"result\":{\"success\":false,\"contentChange\":null}}\n" +
                        ReadFile(fs::path(FIXTURES_DIR) / "answer.json") + "\n\n");
  fs::path page = folder / "page.html";
  auto [out, status] = RunPreview({"--output", page, answer});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(ReadFile(page).find("data-identifier=\"M2\""), std::string::npos);

  WriteFile(folder / "bad.json", "{\"error\":\"x\"}\n");
  auto [badOut, badStatus] = RunPreview({folder / "bad.json"});
  // JSON that parses but is no answer is a failure with status 1, while an unknown option is a
  // usage error with 64.
  EXPECT_EQ(badStatus, 1);
  EXPECT_EQ(badOut, "topshelf-preview: the input is no content answer\n");
  auto [usageOut, usageStatus] = RunPreview({"--bogus"});
  EXPECT_EQ(usageStatus, 64);
}

// The page appears whole or not at all, and what cannot be written is a failure.
TEST(PreviewToolTest, OutputIsWholeOrAFailure) {
  TemporaryFolder folder;
  std::string answer =
      folder.write("answer.json", ReadFile(fs::path(FIXTURES_DIR) / "answer.json"));
  std::string page = folder / "page.html";
  // A page exists already, so this also covers replacing a file and not only making one.
  WriteFile(page, "the old page");
  auto [out, status] = RunPreview({"--output", page, answer});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(ReadFile(page).find("</html>"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path()))
    names.push_back(entry.path().filename());
  // directory_iterator promises no order, so the names are sorted before the comparison. The exact
  // list shows that no temporary file stays beside the page.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"answer.json", "page.html"}));

  // The folder of the output does not exist, and the tool reports that instead of making it.
  auto [missingOut, missingStatus] = RunPreview({"--output", folder / "missing/page.html", answer});
  EXPECT_EQ(missingStatus, 1);
  EXPECT_NE(missingOut.find("topshelf-preview: cannot write "), std::string::npos) << missingOut;

  // Without --output the page goes to standard output, here /dev/full, where each write fails. The
  // shell only sets up the redirection; exec then replaces it with the tool, so the status is the
  // tool's own.
  ProcessResult full = RunProcess({PREVIEW_EXECUTABLE, answer},
                                  {.prefix = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"}});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("topshelf-preview: cannot write the page: "), std::string::npos)
      << full.err;
}

TEST(PreviewToolTest, HostileAnswersAreRefusedWithOneLine) {
  TemporaryFolder folder;
  // In order: a number too large for a double, nesting 100000 deep, a string that is not UTF-8,
  // and a good answer followed by 17 MiB of spaces, which only its size can rule out.
  const std::vector<std::string> hostile = {
      "{\"content\":null,\"x\":1e999}",
      std::string(100000, '['),
      "{\"content\":\"\xff\"}",
      "{\"content\":null}\n" + std::string(17 * 1024 * 1024, ' '),
  };
  for (const std::string& text : hostile) {
    auto [out, status] = RunPreview({folder.write("answer.json", text)});
    // The output is cut to 200 characters so that a tool which echoes its input does not flood the
    // log.
    EXPECT_EQ(status, 1) << out.substr(0, 200);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out.substr(0, 200);
  }
  auto [folderOut, folderStatus] = RunPreview({folder.path()});
  EXPECT_EQ(folderStatus, 1);
  EXPECT_NE(folderOut.find("it is a folder"), std::string::npos) << folderOut;
}

// The page as a browser shows it: headless Chromium loads it and gives back the document it built.
TEST(PreviewBrowserTest, ChromiumShowsTheCarousel) {
  // command is built into the shell and is no program of its own, so this lookup has to go through
  // sh.
  ProcessResult found =
      RunProcess({"/bin/sh", "-c", "command -v chromium || command -v chromium-browser"});
  if (found.status != 0)
    GTEST_SKIP() << "Chromium is not installed (scripts/setup --browser installs it)";
  // Drops the final newline, which would otherwise become part of the program's name.
  std::string path = found.out.substr(0, found.out.find_last_not_of('\n') + 1);

  TemporaryFolder folder;
  std::string page = folder / "page.html";
  WriteFile(page, RenderPreviewPage(Fixture(), FixtureImages(), "Carousel"));
  std::vector<std::string> argv = {path,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + folder / "profile"};
  if (geteuid() == 0)
    argv.push_back("--no-sandbox");  // Chromium refuses to start as root otherwise
  argv.insert(argv.end(), {"--dump-dom", "file://" + page});
  // Its chatter on standard error is no part of the check.
  auto [status, dom, chatter] = RunProcess(argv);
  // The names bound above follow the order of ProcessResult's members, so reordering that struct
  // would swap them here.
  ASSERT_EQ(status, 0);
  EXPECT_NE(dom.find("<li class=\"item\" data-identifier=\"M1\">"), std::string::npos);
  EXPECT_NE(dom.find("<li class=\"item\" data-identifier=\"M2\">"), std::string::npos);
  // A browser writes text back with < escaped, so the title stays &lt;script&gt; only if it was
  // parsed as text. Had it become an element, the next check would find it.
  EXPECT_NE(dom.find("SUMMER &lt;script&gt;"), std::string::npos);
  EXPECT_EQ(dom.find("<script>alert"), std::string::npos);
}

}  // namespace
