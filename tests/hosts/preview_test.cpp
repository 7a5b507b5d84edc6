/*
 * Checks the HTML preview page of a top-shelf answer at three levels. The page tests call
 * RenderPreviewPage directly with the fixture answer and an image lookup, and search the returned
 * text for exact pieces of markup. The tool test runs the preview program through the shell and
 * checks its exit status, its messages and the page it writes. The browser test loads a rendered
 * page in Chromium and searches the document that the browser built from it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "preview_page.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened gives an empty string. For the fixture answer that makes
// json::parse throw, so a missing file fails the test.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

json Fixture() {
  return json::parse(ReadFile(fs::path(FIXTURES_DIR) / "answer.json"));
}

// Only A1 has a picture. Any other asset gets nullopt, which leads the page to its placeholder.
AssetImageLookup FixtureImages() {
  return [](const std::string& asset) -> std::optional<std::string> {
    if (asset == "A1") return (fs::path(FIXTURES_DIR) / "key-photo.png").string();
    return std::nullopt;
  };
}

// Runs a command line through the shell and gives its stdout and exit status.
std::pair<std::string, int> RunCommand(const std::string& command) {
  // The command is one shell line, so paths in it are not quoted and must hold no spaces.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose gives a wait status, not an exit code: an exit with 64 arrives as 16384 and is decoded
  // to 64. A command ended by a signal gives -1.
  int status = pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(PreviewPageTest, ShowsEachItemWithItsPhotoTextsAndButtons) {
  std::string page = RenderPreviewPage(Fixture(), FixtureImages(), "Carousel");
  EXPECT_NE(page.find("data-identifier=\"M1\""), std::string::npos);
  // The base64 text is just the PNG signature, so the fixture picture may change without breaking
  // this.
  EXPECT_NE(page.find("<img class=\"key-photo\" alt=\"A1\" src=\"data:image/png;base64,iVBORw0KGgo"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"key-photo missing\">A-missing</div>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"context-title\">June 2024</div>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"button-title\">Play</span><code class=\"target\">"
                      "com.obrix.Vantrell://top-shelf__M1__1</code>"),
            std::string::npos);
  EXPECT_NE(page.find("<span class=\"button-title\">Delete</span><code class=\"target\">"
                      "VantrellDeleteMemoryActionURLString</code><span class=\"kind\">custom action"),
            std::string::npos);
  EXPECT_NE(page.find("<code class=\"target\">(no URL)</code>"), std::string::npos);
}

TEST(PreviewPageTest, AnswerTextNeverBecomesMarkupOrLinks) {
  std::string page = RenderPreviewPage(Fixture(), FixtureImages(), "<b>caption</b>");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("SUMMER &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  // Targets are shown as text, never as something to click.
  EXPECT_EQ(page.find("href="), std::string::npos);
}

TEST(PreviewPageTest, NullContentSaysSo) {
  std::string page = RenderPreviewPage(json::parse(R"({"content":null})"), nullptr, "");
  EXPECT_NE(page.find("No top-shelf content"), std::string::npos);
  EXPECT_EQ(page.find("<li"), std::string::npos);
}

TEST(PreviewToolTest, WritesThePageAndRefusesWhatIsNoAnswer) {
  fs::path folder = fs::temp_directory_path() / ("preview-test-" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::path answer = folder / "session.jsonl";
  // The temporary stream closes at the end of the statement, before the tool reads the file. The
  // tool must pass over the first answer, which has no content, and the blank line at the end.
  std::ofstream(answer) << "{\"result\":{\"success\":false,\"contentChange\":null}}\n"
                        << ReadFile(fs::path(FIXTURES_DIR) / "answer.json") << "\n\n";
  fs::path page = folder / "page.html";
  auto [out, status] = RunCommand(std::string(PREVIEW_EXECUTABLE) + " --output " + page.string() + " " +
                           answer.string() + " 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(ReadFile(page).find("data-identifier=\"M2\""), std::string::npos);

  std::ofstream(folder / "bad.json") << "{\"error\":\"x\"}\n";
  auto [badOut, badStatus] = RunCommand(std::string(PREVIEW_EXECUTABLE) + " " + (folder / "bad.json").string() + " 2>&1");
  // Valid JSON that is no answer gives 1; an unknown option below gives 64.
  EXPECT_EQ(badStatus, 1);
  EXPECT_EQ(badOut, "topshelf-preview: the input is no content answer\n");
  auto [usageOut, usageStatus] = RunCommand(std::string(PREVIEW_EXECUTABLE) + " --bogus 2>&1");
  EXPECT_EQ(usageStatus, 64);
  fs::remove_all(folder);
}

// The page as a browser shows it: headless Chromium loads it and gives back the document it built.
TEST(PreviewBrowserTest, ChromiumShowsTheCarousel) {
  auto [path, found] = RunCommand("command -v chromium || command -v chromium-browser");
  if (found != 0) GTEST_SKIP() << "Chromium is not installed (scripts/setup --browser installs it)";
  // Cuts the newline that the shell prints: in "/usr/bin/chromium\n" the last other character is
  // at 16, so the text is cut from 17.
  path.erase(path.find_last_not_of('\n') + 1);

  fs::path folder = fs::temp_directory_path() / ("preview-browser-" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::path page = folder / "page.html";
  std::ofstream(page) << RenderPreviewPage(Fixture(), FixtureImages(), "Carousel");
  // The profile lives in the test's folder, away from any real profile of the user.
  std::string flags = "--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
                      "--disable-component-update --disable-sync --user-data-dir=" + (folder / "profile").string();
  if (geteuid() == 0) flags += " --no-sandbox";  // Chromium refuses to start as root otherwise
  auto [dom, status] = RunCommand(path + " " + flags + " --dump-dom file://" + page.string() + " 2>/dev/null");
  // Removes the folder before the assertion, which would leave the test early and skip it.
  fs::remove_all(folder);
  ASSERT_EQ(status, 0);
  EXPECT_NE(dom.find("<li class=\"item\" data-identifier=\"M1\">"), std::string::npos);
  EXPECT_NE(dom.find("<li class=\"item\" data-identifier=\"M2\">"), std::string::npos);
  EXPECT_NE(dom.find("SUMMER &lt;script&gt;"), std::string::npos);
  EXPECT_EQ(dom.find("<script>alert"), std::string::npos);
}

}  // namespace
