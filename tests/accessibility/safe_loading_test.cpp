// menu-service and the code it loads: bundles it cannot trust are never opened for loading,
// bundles that crash, exit, hang or throw while they load take only their trial down, a
// refused bundle leaves no classes behind, and a bundle reached through a link is that bundle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "tests/accessibility/menu_service_run.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The three folders come from macros that the build must define as string literals. Holding them
// as std::string lets the tests join paths with +.
const std::string kFixtures = FIXTURES_DIR;
const std::string kBundles = AXBUNDLES_DIR;
const std::string kTestBundles = TEST_BUNDLES_DIR;

// The expected messages below spell this uid out as "is owned by uid 65534", so the constant and
// those strings must change together.
constexpr uid_t kNobody = 65534;

// Creates just the parent of the target, because the recursive copy makes the target folder
// itself. The target should not exist yet: fs::copy without an overwrite option throws on a file
// that is already there, and the throw fails the test.
void CopyFolder(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(from, to, fs::copy_options::recursive);
}

// A bundle whose module leaves a marker file when it is loaded, planted under root/bundles.
struct PlantedBundle {
  // Must stay the first member: the initializers of the paths below read it, and members are
  // initialized in declaration order.
  TemporaryFolder root;
  std::string bundles = root / "bundles";
  std::string bundle = bundles + "/AxMarker.axbundle";
  // Lies beside the bundles folder, not in it, so a load does not alter the folders under test.
  std::string marker = root / "constructor-ran";

  PlantedBundle() {
    CopyFolder(kTestBundles + "/AxMarker.axbundle", bundle);
    // Gives the top folder a known mode that neither group nor others can write to, so that a
    // refusal in the cases below stems from the one thing each case spoils.
    chmod(root.path().c_str(), 0755);
  }

  ProcessResult serve() const {
    EnvironmentChanges environment = Language("en_US.UTF-8");
    environment["AXTEST_MARKER"] = marker;
    return MenuService({"--bundles", bundles, "--modules", kFixtures + "/person.json"},
                       environment);
  }
  bool constructorRan() const { return access(marker.c_str(), F_OK) == 0; }
};

// The control for the refusals below: without proof that an unspoiled plant does write its marker,
// a missing marker there would show nothing.
TEST(TrustedBundles, ABundleInTrustedHandsUnderTmpLoads) {
  PlantedBundle planted;
  ProcessResult result = planted.serve();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(planted.constructorRan()) << "the marker shows a load";
}

struct PlantCase {
  const char* name;
  // Spoils the planted bundle and answers the path the line must name.
  std::function<std::string(PlantedBundle&)> spoil;
  const char* problem;
};

void ExpectNeverLoaded(const std::vector<PlantCase>& cases) {
  for (const PlantCase& c : cases) {
    PlantedBundle planted;
    std::string path = fs::canonical(c.spoil(planted)).string();
    ProcessResult result = planted.serve();
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err,
              "menu-service: AxMarker.axbundle: not loaded: " + path + " " + c.problem + "\n")
        << c.name;
    EXPECT_FALSE(planted.constructorRan()) << c.name << ": its constructor ran";
  }
}

TEST(TrustedBundles, APlantedBundleWritableByOthersIsNeverOpenedForLoading) {
  ExpectNeverLoaded({
      {"bundles folder writable by others",
       [](PlantedBundle& p) {
         chmod(p.bundles.c_str(), 0777);
         return p.bundles;
       },
       "is writable by others"},
      {"bundle folder writable by its group",
       [](PlantedBundle& p) {
         // 0775 adds write permission for the group alone, and the message is still "writable by
         // others": the group counts as others here.
         chmod(p.bundle.c_str(), 0775);
         return p.bundle;
       },
       "is writable by others"},
      {"module writable by others",
       [](PlantedBundle& p) {
         // The reverse of the case before: 0757 lets others write but not the group, so either bit
         // is enough for a refusal.
         chmod((p.bundle + "/AxMarker").c_str(), 0757);
         return p.bundle + "/AxMarker";
       },
       "is writable by others"},
      {"bundle reached through a link into a folder writable by others",
       [](PlantedBundle& p) {
         // The bundle and the bundles folder keep their modes; just the folder the link leads into
         // is opened up. The refusal therefore has to come from checking the real location, and
         // the message names the store, not the link.
         std::string store = p.root / "store";
         MakeDirs(store);
         chmod(store.c_str(), 0777);
         fs::rename(p.bundle, store + "/marker-1.0");
         // A relative link target is resolved from the folder that holds the link, so from
         // bundles/ this leads to root/store/marker-1.0.
         MakeSymlink("../store/marker-1.0", p.bundle);
         return store;
       },
       "is writable by others"},
  });
}

// A root-owned sticky folder such as /tmp may lie above the bundles folder, since no one can take
// another's entry out of it; the bundles folder and the bundle itself never get that exception.
TEST(TrustedBundles, OnlyAFolderAboveMayBeARootOwnedStickyOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the exception holds only for folders root owns";
  PlantedBundle above;
  chmod(above.root.path().c_str(), 01777);
  ProcessResult loaded = above.serve();
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_TRUE(above.constructorRan());
  ExpectNeverLoaded({
      {"the bundles folder sticky and writable by others",
       [](PlantedBundle& p) {
         chmod(p.bundles.c_str(), 01777);
         return p.bundles;
       },
       "is writable by others"},
      {"the bundle folder sticky and writable by others",
       [](PlantedBundle& p) {
         chmod(p.bundle.c_str(), 01777);
         return p.bundle;
       },
       "is writable by others"},
  });
}

TEST(TrustedBundles, ABundleOfAnotherUserIsNeverOpenedForLoading) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  ExpectNeverLoaded({
      {"bundle folder owned by another user",
       [](PlantedBundle& p) {
         // chown leaves the permission bits alone, so ownership is the sole ground for refusal.
         // EXPECT is used because ASSERT needs a function returning void, and this lambda returns
         // a path.
         EXPECT_EQ(chown(p.bundle.c_str(), kNobody, kNobody), 0);
         return p.bundle;
       },
       "is owned by uid 65534"},
      {"Info.plist owned by another user",
       [](PlantedBundle& p) {
         EXPECT_EQ(chown((p.bundle + "/Info.plist").c_str(), kNobody, kNobody), 0);
         return p.bundle + "/Info.plist";
       },
       "is owned by uid 65534"},
      {"module owned by another user",
       [](PlantedBundle& p) {
         EXPECT_EQ(chown((p.bundle + "/AxMarker").c_str(), kNobody, kNobody), 0);
         return p.bundle + "/AxMarker";
       },
       "is owned by uid 65534"},
      {"a folder above owned by another user",
       [](PlantedBundle& p) {
         // The root lies two levels above the bundle, so the check has to climb beyond the bundles
         // folder.
         EXPECT_EQ(chown(p.root.path().c_str(), kNobody, kNobody), 0);
         return p.root.path();
       },
       "is owned by uid 65534"},
  });
}

// A bundles folder of links to built bundles, and what the service made of it.
ProcessResult ServeLinked(const std::vector<std::string>& bundles, const std::string& modules,
                          EnvironmentChanges environment = Language("en_US.UTF-8")) {
  TemporaryFolder folder;
  for (const std::string& bundle : bundles)
    MakeSymlink(bundle, folder / fs::path(bundle).filename().string());
  return MenuService({"--bundles", folder.path(), "--modules", modules}, environment);
}

// Whether the process has ended (gone, or a zombie that no one has reaped yet).
bool HasEnded(const std::string& pid) {
  std::string stat = ReadFile("/proc/" + pid + "/stat");
  // The command name stands in parentheses and may contain ")" itself, so the last one is taken.
  // For "12 (a) Z) S 1" the text from there is ") S", a sleeping process, although ") Z" occurs
  // earlier.
  std::size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

TEST(TrialLoad, BundlesThatCrashExitHangOrThrowTakeOnlyTheirTrialDown) {
  auto start = std::chrono::steady_clock::now();
  TemporaryFolder files;
  EnvironmentChanges environment = Language("en_US.UTF-8");
  environment["AXTEST_PIDFILE"] = files / "helper.pid";
  ProcessResult result =
      ServeLinked({kBundles + "/Selvane.axbundle", kBundles + "/Tonvale.axbundle",
                   kTestBundles + "/AxCrash.axbundle", kTestBundles + "/AxExit.axbundle",
                   kTestBundles + "/AxHang.axbundle", kTestBundles + "/AxThrow.axbundle"},
                  kFixtures + "/modules.json", environment);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(Lines(result.err),
              ElementsAre("menu-service: AxCrash.axbundle: crashed while loading (SIGSEGV)",
                          "menu-service: AxExit.axbundle: exited while loading (status 0)",
                          "menu-service: AxHang.axbundle: did not finish loading within 5 s",
                          "menu-service: AxThrow.axbundle: threw while loading"));
  EXPECT_EQ(result.out, ReadFile(kFixtures + "/expected.en.jsonl"));
  // Nothing waits for the hanging module beyond its limit: a check that nothing hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // What the hanging module started ended with its trial.
  std::string helper = ReadFile(files / "helper.pid");
  ASSERT_FALSE(helper.empty()) << "the hanging module ran in its trial";
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = HasEnded(helper);
    if (!ended) usleep(10000);
  }
  EXPECT_TRUE(ended) << "process " << helper << " outlived the trial";
}

TEST(TrialLoad, ARefusedBundleLeavesNoClassesForTheNextOne) {
  // Tonvale's own module in a bundle whose Info.plist names a class it lacks: refused after its
  // constructors registered Tonvale's classes, which must go with it.
  TemporaryFolder store;
  std::string impostor = store / "Early.axbundle";
  MakeDirs(impostor);
  fs::copy_file(kBundles + "/Tonvale.axbundle/Tonvale", impostor + "/Early");
  WriteFile(impostor + "/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>PrincipalClass</key>\n\t<string>AXNoSuchGlue</string>\n</dict>\n</plist>\n");
  ProcessResult result =
      ServeLinked({impostor, kBundles + "/Tonvale.axbundle"}, kFixtures + "/modules.json");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "menu-service: Early.axbundle: module Early defines no principal class AXNoSuchGlue\n");
  for (const std::string& line : Lines(result.out)) {
    if (line.find("QorlNowPlayingModule") != std::string::npos) {
      EXPECT_THAT(line, ::testing::HasSubstr("\"traits\":[\"button\"]"))
          << "Tonvale's category is installed";
    }
  }
  EXPECT_THAT(
      result.out,
      ::testing::HasSubstr(
          "{\"class\":\"QorlNowPlayingModule\",\"label\":\"Now Playing\",\"traits\":[\"button\"],"
          "\"value\":\"Song, Band\"}\n"));
}

TEST(BundlesThroughLinks, ABundleReachedThroughALinkKeepsItsStringTables) {
  // bundles/Tonvale.axbundle -> ../store/tonvale-1.0: the real folder has no bundle's name.
  TemporaryFolder root;
  CopyFolder(kBundles + "/Tonvale.axbundle", root / "store/tonvale-1.0");
  MakeDirs(root / "bundles");
  MakeSymlink("../store/tonvale-1.0", root / "bundles/Tonvale.axbundle");
  MakeSymlink(kBundles + "/Selvane.axbundle", root / "bundles/Selvane.axbundle");
  for (const char* lang : {"en_US.UTF-8", "de_DE.UTF-8"}) {
    ProcessResult result = MenuService(
        {"--bundles", root / "bundles", "--modules", kFixtures + "/modules.json"}, Language(lang));
    EXPECT_EQ(result.status, 0) << lang << ": " << result.err;
    EXPECT_EQ(result.out,
              ReadFile(kFixtures + (lang[0] == 'e' ? "/expected.en.jsonl" : "/expected.de.jsonl")))
        << lang;
  }
}

}  // namespace
