// The bundle loader on real bundle folders: the built bundles, tiny modules wrong in one way
// each, and folders made per test.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/accessibility.h"
#include "tests/accessibility/loaded_bundles.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

// An empty name leaves the whole PrincipalClass entry out instead of writing an empty one. The
// list stays well formed, so the missing key is its one fault.
std::string InfoPlist(const std::string& principalClass) {
  std::string entry = principalClass.empty() ? ""
                                             : "\t<key>PrincipalClass</key>\n\t<string>" +
                                                   principalClass + "</string>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>com.example.test</string>\n" +
         entry + "</dict>\n</plist>\n";
}

// The make member is a plain function pointer, so the lambdas in the table can capture nothing and
// get the folder to work in as an argument.
struct LoaderCase {
  const char* name;
  // Makes the folder to load under root and answers its path.
  std::string (*make)(const std::string& root);
  const char* reason;  // the whole reason, or its start when it ends with "..."
};

// The path of a bundle from the build tree, loaded where it lies and not copied to the test's
// folder.
std::string Built(const std::string& folder) {
  return std::string(TEST_BUNDLES_DIR) + "/" + folder;
}

// From the missing Info.plist on, a case supplies what the ones before it lacked, so the loader
// gets as far as the fault that is meant. Hollow, for example, names a principal class and lacks
// only the module.
const LoaderCase kCases[] = {
    {"folder not named NAME.axbundle",
     [](const std::string& root) {
       fs::create_directories(root + "/Selvane");
       return root + "/Selvane";
     },
     "not a bundle: the folder must be named NAME.axbundle"},
    {"no such folder", [](const std::string& root) { return root + "/Gone.axbundle"; },
     "no such bundle folder"},
    {"no Info.plist",
     [](const std::string& root) {
       fs::create_directories(root + "/Bare.axbundle");
       return root + "/Bare.axbundle";
     },
     "missing Info.plist"},
    {"Info.plist that is no dictionary",
     [](const std::string& root) {
       // Cut off in the middle of an element, so the file is there but cannot be parsed.
       WriteFile(root + "/Garbled.axbundle/Info.plist", "<plist><dict><key>PrincipalClass");
       return root + "/Garbled.axbundle";
     },
     "Info.plist is no property-list dictionary"},
    {"Info.plist without a principal class",
     [](const std::string& root) {
       WriteFile(root + "/Nameless.axbundle/Info.plist", InfoPlist(""));
       return root + "/Nameless.axbundle";
     },
     "Info.plist names no PrincipalClass"},
    {"no module",
     [](const std::string& root) {
       WriteFile(root + "/Hollow.axbundle/Info.plist", InfoPlist("AXHollowGlue"));
       return root + "/Hollow.axbundle";
     },
     "missing module Hollow"},
    {"module that is no shared object",
     [](const std::string& root) {
       WriteFile(root + "/Text.axbundle/Info.plist", InfoPlist("AXTextGlue"));
       // Named like its folder, so the loader finds it and fails only on opening it. The dynamic
       // linker's words differ between systems, hence the "..." in the reason.
       WriteFile(root + "/Text.axbundle/Text", "just text\n");
       return root + "/Text.axbundle";
     },
     "cannot load module Text: ..."},
    {"module without accessibilityLocalizedString",
     [](const std::string&) { return Built("AxMissingExport.axbundle"); },
     "module AxMissingExport lacks the symbol accessibilityLocalizedString"},
    {"module that defines no principal class",
     [](const std::string&) { return Built("AxEmpty.axbundle"); },
     "module AxEmpty defines no principal class AXEmptyGlue"},
    {"principal class from another module",
     [](const std::string& root) {
       // NSObject is a class the runtime knows already, so looking up the name succeeds and only
       // the question of where the class was defined can refuse it. The module is a copy of
       // AxEmpty, renamed because the loader looks for NAME inside NAME.axbundle.
       WriteFile(root + "/Impostor.axbundle/Info.plist", InfoPlist("NSObject"));
       fs::copy_file(Built("AxEmpty.axbundle/AxEmpty"), root + "/Impostor.axbundle/Impostor");
       return root + "/Impostor.axbundle";
     },
     "principal class NSObject is defined outside module Impostor"},
    {"principal class without the entry",
     [](const std::string&) { return Built("AxNoEntry.axbundle"); },
     "principal class AXNoEntryGlue has no accessibilityInitializeBundle"},
    // What the bundle's own code throws ends at the loader, not in the process that loads it.
    {"entry that throws", [](const std::string&) { return Built("AxThrow.axbundle"); },
     "threw while loading"},
};

TEST(BundleLoader, NamesWhatWasMissing) {
  for (const LoaderCase& c : kCases) {
    TemporaryFolder root;
    // A value no reason equals, so a loader that fails without writing a reason is noticed.
    std::string reason = "untouched";
    EXPECT_FALSE(AXLoadBundle(c.make(root.path()), &reason)) << c.name;
    std::string expected = c.reason;
    // "cannot load module Text: ..." is cut to "cannot load module Text: ". The reason must start
    // with that and be longer. The size is tested first, because size() - 3 would wrap around for
    // a shorter string.
    if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
      expected.resize(expected.size() - 3);
      EXPECT_EQ(reason.substr(0, expected.size()), expected) << c.name << ": " << reason;
      EXPECT_GT(reason.size(), expected.size()) << c.name << ": the loader's own words follow";
    } else {
      EXPECT_EQ(reason, expected) << c.name;
    }
  }
}

TEST(BundleLoader, LoadsABundleAndInitializesItThroughItsPrincipalClass) {
  ASSERT_TRUE(RealBundles().selvane) << RealBundles().problems;
  std::string reason;
  // Loading it again gives the same bundle; a trailing slash names the same folder.
  Ref<AXBundle> bundle = AXLoadBundle(std::string(AXBUNDLES_DIR) + "/Selvane.axbundle/", &reason);
  ASSERT_TRUE(bundle) << reason;
  EXPECT_EQ(bundle->name(), "Selvane");
  // The slash given at the end is gone from the bundle's path, so both spellings lead to one
  // bundle.
  EXPECT_EQ(bundle->path(), std::string(AXBUNDLES_DIR) + "/Selvane.axbundle");
  ASSERT_TRUE(bundle->principalClass());
  EXPECT_EQ(bundle->principalClass()->name(), "AXPeoplePickerGlue");
  auto* failover = static_cast<id**>(bundle->symbol("_Failover"));
  ASSERT_NE(failover, nullptr);
  ASSERT_NE(*failover, nullptr) << "accessibilityInitializeBundle ran";
  // The instance in the slot is of the principal class, so it was that class's entry that filled
  // it.
  EXPECT_EQ(RTClassOf(**failover), bundle->principalClass());
  // The module was loaded through its descriptor; its classes still belong to the folder as
  // the loader was given it.
  Ref<NSBundle> home = bundleForClass(bundle->principalClass());
  ASSERT_TRUE(home);
  EXPECT_EQ(home->bundlePath(), std::string(AXBUNDLES_DIR) + "/Selvane.axbundle");
  EXPECT_NE(bundle->symbol("accessibilityLocalizedString"), nullptr);
}

}  // namespace
