// The object runtime and the accessibility runtime, in this process. Every test names its own
// classes: the registry is the process's and keeps what a test defined.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include "platform/accessibility.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only the address matters, never the value. It lies inside this executable, which is how
// bundleForClass can trace a class defined here to the main bundle.
const char kDefinedHere = 0;

// A null superclass makes the class a child of the root class. A taken name comes back as null and
// fails the expectation, but EXPECT doesn't stop the test, so a new test must pick names that no
// other test uses.
Class Define(const std::string& name, const Class& superclass = nullptr) {
  Class cls = RTDefineClass(name, superclass, &kDefinedHere);
  EXPECT_TRUE(cls) << name;
  return cls;
}

// Seven and eight differ only so that a test can tell from the number which of two methods
// answered. Both are registered with the return code "Q" to match the unsigned value.
RTValue AnswerSeven(const id&, RTArguments) {
  return RTValue::Unsigned(7);
}

RTValue AnswerEight(const id&, RTArguments) {
  return RTValue::Unsigned(8);
}

// Doesn't check how many arguments came: a missing one is read as null by RTObjectArgument, and
// the tests rely on that when they send "echo:" without any.
RTValue EchoFirstArgument(const id&, RTArguments arguments) {
  return RTValue::Object(RTObjectArgument(arguments, 0));
}

// Takes a Class as self, so it can only be added as a class-level method. The self it gets is the
// class the message was sent to, not the one that defined the method, so an inherited call names
// the subclass.
RTValue ClassName(const Class& self, RTArguments) {
  return RTValue::Object(NSString::string(self->name()));
}

RTValue TextValue(const id&, RTArguments) {
  return RTValue::Object(NSString::string("from a method"));
}

RTValue TrueValue(const id&, RTArguments) {
  return RTValue::Bool(true);
}

// ---------------------------------------------------------------------------------------------
// Classes and messages

TEST(ObjectRuntime, ClassesAreFoundByNameAndKeepTheirSuperclass) {
  Class base = Define("RTTestVehicle");
  Class derived = Define("RTTestCar", base);
  EXPECT_EQ(RTClassNamed("RTTestCar"), derived);
  EXPECT_EQ(derived->superclass(), base);
  // Define passed null as the superclass here, and the runtime put the root class in its place.
  EXPECT_EQ(base->superclass(), RTRootClass());
  EXPECT_EQ(RTRootClass()->name(), "NSObject");
  EXPECT_TRUE(derived->isSubclassOfClass(*base));
  // A class counts as a subclass of itself, so the check isn't strict.
  EXPECT_TRUE(derived->isSubclassOfClass(*derived));
  EXPECT_FALSE(base->isSubclassOfClass(*derived));
  EXPECT_FALSE(RTClassNamed("RTTestNoSuchClass"));
}

TEST(ObjectRuntime, AClassNameIsTakenOnceAndTheFirstDefinitionStays) {
  Class first = Define("RTTestOnce");
  // The second definition answers null instead of handing back or replacing the first class. An
  // empty name is refused the same way.
  EXPECT_FALSE(RTDefineClass("RTTestOnce", nullptr, &kDefinedHere));
  EXPECT_FALSE(RTDefineClass("", nullptr, &kDefinedHere));
  EXPECT_EQ(RTClassNamed("RTTestOnce"), first);
}

TEST(ObjectRuntime, ProvisionalClassesLeaveWhenDiscardedAndStayWhenCommitted) {
  Class earlier = Define("RTTestSettled");
  RTBeginProvisionalClasses();
  Class refused = Define("RTTestRefused");
  // Its superclass belongs to the same batch, so a discard has to take out the parent and the
  // child together.
  Define("RTTestRefusedChild", refused);
  EXPECT_FALSE(RTDefineClass("RTTestSettled", nullptr, &kDefinedHere))
      << "a taken name stays taken";
  RTDiscardProvisionalClasses();
  EXPECT_FALSE(RTClassNamed("RTTestRefused"));
  EXPECT_FALSE(RTClassNamed("RTTestRefusedChild"));
  EXPECT_EQ(RTClassNamed("RTTestSettled"), earlier) << "only the batch's classes leave";

  // The names are free again, and a committed batch stays.
  RTBeginProvisionalClasses();
  // Define expects a class back, so this line also proves that the discard freed the name.
  Class accepted = Define("RTTestRefused");
  RTCommitProvisionalClasses();
  // Defined after the commit and outside a batch, to check that the next discard leaves such
  // classes alone too.
  Define("RTTestAfterwards");
  // An empty batch that is thrown away at once. If the commit had left its classes marked as
  // provisional, this discard would remove RTTestRefused and the lookups below would fail.
  RTBeginProvisionalClasses();
  RTDiscardProvisionalClasses();
  EXPECT_EQ(RTClassNamed("RTTestRefused"), accepted);
  EXPECT_TRUE(RTClassNamed("RTTestAfterwards"));
}

TEST(ObjectRuntime, MessagesWalkUpTheSuperclassChainAndSubclassesOverride) {
  Class base = Define("RTTestShape");
  Class derived = Define("RTTestSquare", base);
  // Both names are put on the base, but only "sides" is overridden below. "corners" then shows the
  // walk up the chain, and "sides" shows that the nearest class wins.
  base->addInstanceMethod("sides", {"Q"}, AnswerSeven);
  base->addInstanceMethod("corners", {"Q"}, AnswerSeven);
  derived->addInstanceMethod("sides", {"Q"}, AnswerEight);
  base->addClassMethod("name", ClassName);

  Ref<RTObject> square = RTCreateInstance(derived);
  EXPECT_EQ(RTSendMessage(square, "sides").scalar, 8u);
  EXPECT_EQ(RTSendMessage(square, "corners").scalar, 7u);
  // The override lives in the subclass alone; an instance of the base still gets 7.
  EXPECT_EQ(RTSendMessage(RTCreateInstance(base), "sides").scalar, 7u);
  // Class-level operations are inherited too, and answer for the class they were sent to.
  EXPECT_TRUE(
      isEqualToString(As<NSString>(RTSendClassMessage(derived, "name").object), "RTTestSquare"));
  // A class can itself be the receiver of RTSendMessage. The message then goes to its class-level
  // methods, with the same answer as RTSendClassMessage.
  EXPECT_TRUE(isEqualToString(As<NSString>(RTSendMessage(derived, "name").object), "RTTestSquare"));
  EXPECT_TRUE(RTRespondsToSelector(square, "corners"));
  // Class-level and instance methods are looked up apart: "name" is known to the class but not to
  // its instances.
  EXPECT_FALSE(RTRespondsToSelector(square, "name"));
  EXPECT_TRUE(RTRespondsToSelector(derived, "name"));
}

TEST(ObjectRuntime, ArgumentsReachTheMethodAndMissingOnesReadAsNull) {
  Class cls = Define("RTTestEcho");
  // The first code of a signature is the return type and the rest are the arguments, so this
  // method returns an object and takes one.
  cls->addInstanceMethod("echo:", {"@", "@"}, EchoFirstArgument);
  Ref<RTObject> object = RTCreateInstance(cls);
  // RTArguments is built from a pointer to this value and a count, so the value is kept in a local
  // that outlives the call.
  RTValue argument = RTValue::Object(NSString::string("hello"));
  EXPECT_TRUE(isEqualToString(
      As<NSString>(RTSendMessage(object, "echo:", RTArguments(&argument, 1)).object), "hello"));
  EXPECT_FALSE(RTSendMessage(object, "echo:").object);
}

TEST(ObjectRuntime, NullReceiversAndUnknownNamesAnswerNothing) {
  Class cls = Define("RTTestQuiet");
  cls->addInstanceMethod("seven", {"Q"}, AnswerSeven);
  cls->addClassMethod("name", ClassName);
  struct Case {
    const char* name;
    id receiver;
    const char* selector;
  };
  // Each row breaks the lookup in one way: no receiver, no such name, the wrong level in both
  // directions, and a receiver that has no runtime class.
  const Case cases[] = {
      {"null receiver", nullptr, "seven"},
      {"unknown name", RTCreateInstance(cls), "unknown"},
      {"class-level name sent to an object", RTCreateInstance(cls), "name"},
      {"instance name sent to the class", cls, "seven"},
      {"object of no runtime class", NSString::string("text"), "seven"},
  };
  for (const Case& c : cases) {
    RTValue answer = RTSendMessage(c.receiver, c.selector);
    // An RTValue has both an object and a scalar, and an unanswered message must leave both empty,
    // whichever one the caller reads.
    EXPECT_FALSE(answer.object) << c.name;
    EXPECT_EQ(answer.scalar, 0u) << c.name;
  }
  // A valid message to the same class still gets its 7, so the empty answers above come from the
  // failed lookups and not from a class that was set up badly.
  EXPECT_EQ(RTSendMessage(RTCreateInstance(cls), "seven").scalar, 7u);
  EXPECT_FALSE(RTSendClassMessage(nullptr, "name").object);
  EXPECT_FALSE(RTCreateInstance(nullptr));
  EXPECT_FALSE(RTClassOf(nullptr));
  EXPECT_FALSE(RTClassOf(NSString::string("text")));
}

TEST(ObjectRuntime, MembersAreReadThroughTheirGettersByTypeCode) {
  Class cls = Define("RTTestRecord");
  // Adding a member also adds an instance method of the same name, whose signature is just the
  // type code. That is why the test can send "flag" as a message without defining a method.
  cls->addMember("flag", "B");
  cls->addMember("name", "@");
  Ref<RTObject> object = RTCreateInstance(cls);
  // A member that was never set reads as false, not as an error.
  EXPECT_FALSE(RTSendMessage(object, "flag").boolValue());
  object->setMember("flag", NSNumber::numberWithBool(true));
  object->setMember("name", NSString::string("Ann"));
  EXPECT_TRUE(RTSendMessage(object, "flag").boolValue());
  EXPECT_TRUE(isEqualToString(As<NSString>(RTSendMessage(object, "name").object), "Ann"));
  EXPECT_THAT(cls->instanceMethod("flag")->signature, ElementsAre("B"));
  // Storing null is allowed, and the getter then answers null again.
  object->setMember("name", nullptr);
  EXPECT_FALSE(RTSendMessage(object, "name").object);
}

TEST(ObjectRuntime, CountsTheInstancesOfEachClass) {
  Class base = Define("RTTestCounted");
  Class derived = Define("RTTestCountedChild", base);
  // The returned references are dropped at once, yet the counts below still include these objects:
  // the counter tells how many were created, not how many are alive. Instances of the subclass
  // don't add to the base, hence 1 and 2 rather than 3 and 2.
  RTCreateInstance(base);
  RTCreateInstance(derived);
  RTCreateInstance(derived);
  EXPECT_EQ(base->instancesCreated(), 1u);
  EXPECT_EQ(derived->instancesCreated(), 2u);
}

TEST(ObjectRuntime, AdoptedMethodsReplaceTheTargetsOwnForExistingObjects) {
  Class target = Define("RTTestTarget");
  target->addInstanceMethod("answer", {"Q"}, AnswerSeven);
  // The chain is source, middle, stop. Adoption takes the methods from source upwards and ends
  // before stop, so "answer" and "extra" arrive in the target while "fromStop" does not.
  Class stop = Define("RTTestStop");
  Class middle = Define("RTTestMiddle", stop);
  Class source = Define("RTTestSource", middle);
  source->addInstanceMethod("answer", {"Q"}, AnswerEight);
  middle->addInstanceMethod("extra", {"Q"}, AnswerSeven);
  stop->addInstanceMethod("fromStop", {"Q"}, AnswerSeven);

  Ref<RTObject> object = RTCreateInstance(target);
  // Asked once before the adoption, so that a lookup remembered from this call would show up as a
  // stale 7 below.
  EXPECT_EQ(RTSendMessage(object, "answer").scalar, 7u);
  target->adoptInstanceMethods(*source, *stop);
  EXPECT_EQ(RTSendMessage(object, "answer").scalar, 8u);
  EXPECT_EQ(RTSendMessage(object, "extra").scalar, 7u);
  EXPECT_FALSE(RTRespondsToSelector(object, "fromStop"));
}

TEST(ObjectRuntime, MethodsAdoptedWhileOtherThreadsSendMessagesAnswerOldOrNew) {
  Class target = Define("RTTestBusyTarget");
  target->addInstanceMethod("answer", {"Q"}, AnswerSeven);
  Class stop = Define("RTTestBusyStop");
  Class source = Define("RTTestBusySource", stop);
  source->addInstanceMethod("answer", {"Q"}, AnswerEight);
  Ref<RTObject> object = RTCreateInstance(target);

  // Set only after adoptInstanceMethods has returned, so a thread that reads true knows the
  // adoption is complete.
  std::atomic<bool> adopted{false};
  std::atomic<int> strange{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&] {
      // Keep asking until the new method has been seen after the adoption.
      for (int i = 0; i < 200000; ++i) {
        std::uint64_t answer = RTSendMessage(object, "answer").scalar;
        // While the adoption runs, both 7 and 8 are right. Anything else, such as the 0 of an
        // unanswered message, would mean that a thread saw the method table half changed.
        if (answer != 7 && answer != 8) strange.fetch_add(1);
        // An 8 seen before the flag is set doesn't end the loop, so the threads keep sending
        // messages for as long as the adoption is still at work.
        if (answer == 8 && adopted.load()) break;
      }
    });
  }
  target->adoptInstanceMethods(*source, *stop);
  adopted.store(true);
  // The threads hold references to this function's locals, so they must be joined before it
  // returns, and before the count is read.
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(strange.load(), 0);
  EXPECT_EQ(RTSendMessage(object, "answer").scalar, 8u);
}

// ---------------------------------------------------------------------------------------------
// Key access

TEST(SafeAccessors, AnswerByKindOfObjectAndKey) {
  Class cls = Define("RTTestKeyed");
  cls->addMember("title", "@");
  cls->addMember("selected", "B");
  cls->addInstanceMethod("computed", {"@"}, TextValue);
  cls->addInstanceMethod("enabled", {"B"}, TrueValue);
  cls->addInstanceMethod("count", {"Q"}, AnswerSeven);
  cls->addInstanceMethod("echo:", {"@", "@"}, EchoFirstArgument);
  Ref<RTObject> object = RTCreateInstance(cls);
  object->setMember("title", NSString::string("Song"));
  object->setMember("selected", NSNumber::numberWithBool(true));
  // No addMember for this one, so there is no getter to call; the lookup by key has to fall back
  // on the stored value itself.
  object->setMember("loose", NSString::string("kept without a getter"));
  auto dictionary = NSMutableDictionary::dictionary();
  dictionary->setObject(NSString::string("entry"), "key");

  EXPECT_TRUE(isEqualToString(safeStringForKey(object, "title"), "Song"));
  EXPECT_TRUE(isEqualToString(safeStringForKey(object, "computed"), "from a method"));
  EXPECT_TRUE(isEqualToString(safeStringForKey(object, "loose"), "kept without a getter"));
  EXPECT_TRUE(safeBoolForKey(object, "selected"));
  EXPECT_TRUE(safeBoolForKey(object, "enabled"));
  // The method answers a bare scalar, which comes back from the key lookup wrapped in an NSNumber.
  EXPECT_EQ(As<NSNumber>(safeValueForKey(object, "count"))->longLongValue(), 7);
  EXPECT_TRUE(isEqualToString(safeStringForKey(dictionary, "key"), "entry"));

  // A method that takes arguments is no getter; a truth value is no string.
  EXPECT_FALSE(safeValueForKey(object, "echo:"));
  // There is no conversion between kinds: a truth value doesn't turn into text, and the non-empty
  // title below doesn't count as true.
  EXPECT_FALSE(safeStringForKey(object, "selected"));
  EXPECT_FALSE(safeBoolForKey(object, "title"));
  // Unknown keys, foreign objects and null.
  EXPECT_FALSE(safeValueForKey(object, "unknown"));
  // A string has no runtime class, as RTClassOf shows above, so a key that sounds right for it
  // still finds nothing.
  EXPECT_FALSE(safeValueForKey(NSString::string("text"), "length"));
  EXPECT_FALSE(safeValueForKey(nullptr, "title"));
  EXPECT_FALSE(safeBoolForKey(nullptr, "selected"));
  EXPECT_FALSE(safeStringForKey(nullptr, "title"));
}

TEST(BundleForClass, IsTheMainBundleForTheExecutablesOwnClassesAndNullOutsideAnyModule) {
  Class mine = Define("RTTestInExecutable");
  char executable[PATH_MAX];
  // ASSERT rather than EXPECT, because the buffer holds no usable path if realpath fails.
  ASSERT_NE(realpath("/proc/self/exe", executable), nullptr);
  std::string folder = executable;
  // Cuts the path at its last slash: "/a/b/test" becomes "/a/b", the folder the main bundle is
  // expected to report.
  folder = folder.substr(0, folder.rfind('/'));
  Ref<NSBundle> bundle = bundleForClass(mine);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundlePath(), folder);
  EXPECT_EQ(bundleForClass(mine), bundle) << "looked up once, then kept";

  // Defined without the helper, since that passes the address of kDefinedHere. With a null address
  // the class is still made, but it belongs to no module and so has no bundle.
  Class nowhere = RTDefineClass("RTTestInNoModule", nullptr, nullptr);
  ASSERT_TRUE(nowhere);
  EXPECT_FALSE(bundleForClass(nowhere));
  EXPECT_FALSE(bundleForClass(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Joining and traits

struct JoinCase {
  const char* name;
  std::vector<const char*> texts;  // before the sentinel; nullptr for a null string
  const char* expected;            // nullptr for a null result
};

// Positions past the end of the texts are filled with the sentinel: two texts give text, text,
// sentinel, sentinel, sentinel, and no texts give a list that starts with it. Only raw pointers
// are passed on, so the caller's references must stay alive during the call.
Ref<NSString> Join(const std::vector<Ref<NSString>>& texts, const Ref<NSString>& sentinel) {
  // The joiner takes a C list; the cases have at most three strings before the sentinel.
  auto at = [&](std::size_t i) { return i < texts.size() ? texts[i].get() : sentinel.get(); };
  return UIAXStringForVariables(at(0), at(1), at(2), at(3), sentinel.get());
}

TEST(StringForVariables, JoinsNonEmptyStringsWithACommaAndASpace) {
  // Null and empty strings are left out along with their separator, and a null doesn't end the
  // list: "a", null, "c" gives "a, c". A single blank is text like any other and keeps its comma.
  const JoinCase cases[] = {
      {"both", {"Song", "Band"}, "Song, Band"},       {"title alone", {"Song", nullptr}, "Song"},
      {"secondary alone", {nullptr, "Band"}, "Band"}, {"empty title", {"", "Band"}, "Band"},
      {"empty secondary", {"Song", ""}, "Song"},      {"blanks are text", {" ", "Band"}, " , Band"},
      {"three", {"a", "b", "c"}, "a, b, c"},          {"null between", {"a", nullptr, "c"}, "a, c"},
      {"both null", {nullptr, nullptr}, nullptr},     {"both empty", {"", ""}, nullptr},
      {"nothing before the sentinel", {}, nullptr},
  };
  auto sentinel = NSString::string("__AXStringForVariablesSentinel");
  for (const JoinCase& c : cases) {
    std::vector<Ref<NSString>> texts;
    for (const char* text : c.texts)
      texts.push_back(text != nullptr ? NSString::string(text) : nullptr);
    Ref<NSString> joined = Join(texts, sentinel);
    // With nothing to join, the result has to be null; an empty string would fail here.
    if (c.expected == nullptr) {
      EXPECT_FALSE(joined) << c.name << ": " << description(joined);
    } else {
      EXPECT_TRUE(isEqualToString(joined, c.expected)) << c.name << ": " << description(joined);
    }
  }
}

TEST(StringForVariables, StopsAtAnEqualSentinelNotOnlyTheSameObject) {
  Ref<NSString> first = NSString::string("one");
  Ref<NSString> ownSentinel = NSString::string("__AXStringForVariablesSentinel");
  // Placed behind the sentinel with no other end marker after it. A joiner that compared pointers
  // instead of text would miss the sentinel and run past the arguments.
  Ref<NSString> never = NSString::string("never read");
  EXPECT_TRUE(
      isEqualToString(UIAXStringForVariables(first.get(), ownSentinel.get(), never.get()), "one"));
}

TEST(Traits, ButtonAndSelectedAreSingleDistinctBits) {
  for (UIAccessibilityTraits trait : {UIAccessibilityTraitButton, UIAccessibilityTraitSelected}) {
    // Needed beside the next check, which zero would pass as well.
    EXPECT_NE(trait, 0u);
    // Clearing the lowest set bit leaves zero only for a single bit: 8 & 7 is 0, but 6 & 5 is 4.
    EXPECT_EQ(trait & (trait - 1), 0u) << trait;
  }
  EXPECT_NE(UIAccessibilityTraitButton, UIAccessibilityTraitSelected);
}

// ---------------------------------------------------------------------------------------------
// The validation manager

// A target class with the members a category reads, and a category over it, named per test.
struct CategoryFixture {
  Class target;
  Class category;
};

// Cuts 13 characters off the end without looking at them, so it only suits classes whose name ends
// in "Accessibility". "RTTestPassModuleAccessibility" has 29 characters and gives the first 16,
// "RTTestPassModule".
RTValue TargetNameFromClass(const Class& self, RTArguments) {
  // The target of "<Name>Accessibility" is "<Name>".
  std::string name = self->name();
  return RTValue::Object(
      NSString::string(name.substr(0, name.size() - std::string("Accessibility").size())));
}

RTValue SafeBase(const Class&, RTArguments) {
  return RTValue::Object(UIAccessibilitySafeCategoryClass());
}

// Names the category as its own base, which the installation must refuse.
RTValue OwnClassAsBase(const Class& self, RTArguments) {
  return RTValue::Object(self);
}

RTValue CategoryLabel(const id&, RTArguments) {
  return RTValue::Object(NSString::string("from the category"));
}

// Each category validates the member its class method names in its target; the name of the
// validation decides whether it holds.
std::string gValidatedMember;

// Reads gValidatedMember when it is called, so a test must set it before it installs the category.
// The result of validateClass is not returned: a failure reaches the installation only through the
// manager, which records it.
RTValue ValidateMember(const Class& self, RTArguments arguments) {
  auto manager = As<AXValidationManager>(RTObjectArgument(arguments, 0));
  std::string name = self->name();
  std::string target = name.substr(0, name.size() - std::string("Accessibility").size());
  validateClass(manager, NSString::string(target), NSString::string(gValidatedMember), "@",
                nullptr);
  return {};
}

// Defines three classes from one name: the target, the category, and a "_super" class between the
// category and the safe category class. The target has only the member "title", so a validation of
// "title" holds and one of another name that isn't inherited fails. The base parameter swaps the
// answer to safeCategoryBaseClass for the refusal test.
CategoryFixture MakeCategory(const std::string& targetName, RTClassImp base = SafeBase) {
  CategoryFixture fixture;
  fixture.target = Define(targetName);
  fixture.target->addMember("title", "@");
  Class intermediate =
      Define("__" + targetName + "Accessibility_super", UIAccessibilitySafeCategoryClass());
  fixture.category = Define(targetName + "Accessibility", intermediate);
  fixture.category->addClassMethod("safeCategoryTargetClassName", TargetNameFromClass);
  fixture.category->addClassMethod("safeCategoryBaseClass", base);
  fixture.category->addClassMethod("_accessibilityPerformValidations:", ValidateMember);
  fixture.category->addInstanceMethod("accessibilityLabel", {"@"}, CategoryLabel);
  return fixture;
}

// Shows whether a category took effect: a fresh target object answers "from the category" after an
// installation and "(null)" without one, since the root class has an accessibilityLabel too.
std::string LabelOf(const Class& cls) {
  return description(RTSendMessage(RTCreateInstance(cls), "accessibilityLabel").object);
}

TEST(ValidationManager, ValidatesClassMethodAndFullSignature) {
  Class cls = Define("RTTestValidated");
  cls->addMember("selected", "B");
  cls->addInstanceMethod("echo:", {"@", "@"}, EchoFirstArgument);
  auto manager = std::make_shared<AXValidationManager>();
  std::vector<std::string> reported;
  manager->setValidationFailureHandler([&](const AXValidationFailure& failure) {
    // The codes are reported joined together, so a check for "@", "@", "B" is listed as "@@B".
    reported.push_back(failure.className + " " + failure.methodName + " " + failure.signature);
  });
  auto name = NSString::string("RTTestValidated");
  auto S = [](const char* text) { return NSString::string(text); };

  // The codes after the method name are the return type and then the arguments, and the null
  // pointer ends the list.
  EXPECT_TRUE(validateClass(manager, name, S("selected"), "B", nullptr));
  EXPECT_TRUE(validateClass(manager, name, S("echo:"), "@", "@", nullptr));
  EXPECT_TRUE(validateClass(manager, S("RTTestValidated"), S("accessibilityLabel"), "@", nullptr))
      << "inherited from the root";
  // The signature has to match in full: a wrong return type, a missing argument code and one too
  // many are all failures.
  EXPECT_FALSE(validateClass(manager, name, S("selected"), "@", nullptr));
  EXPECT_FALSE(validateClass(manager, name, S("echo:"), "@", nullptr));
  EXPECT_FALSE(validateClass(manager, name, S("echo:"), "@", "@", "B", nullptr));
  EXPECT_FALSE(validateClass(manager, name, S("missing"), "@", nullptr));
  EXPECT_FALSE(validateClass(manager, S("RTTestNoSuchClass"), S("selected"), "B", nullptr));
  EXPECT_FALSE(validateClass(manager, nullptr, S("selected"), "B", nullptr));
  // A null manager also answers false but has nowhere to record it, so the seven refused calls
  // here leave six failures.
  EXPECT_FALSE(validateClass(nullptr, name, S("selected"), "B", nullptr));

  EXPECT_THAT(reported, ElementsAre("RTTestValidated selected @", "RTTestValidated echo: @",
                                    "RTTestValidated echo: @@B", "RTTestValidated missing @",
                                    "RTTestNoSuchClass selected B", "(null) selected B"));
  EXPECT_EQ(manager->validationFailures().size(), 6u);
}

// The order the manager runs a pass in, as the handlers see it.
std::vector<std::string> gPassEvents;
// What RecordPre answers. False makes the manager skip the validations and install the category
// unchecked.
bool gPreAnswer = true;

bool RecordValidations(const Ref<AXValidationManager>&) {
  gPassEvents.push_back("validations");
  return true;
}
// Also sets the target name, so that a test can check after the pass that the manager kept it.
bool RecordPre(const Ref<AXValidationManager>& manager) {
  gPassEvents.push_back("pre");
  setValidationTargetName(manager, NSString::string("Target"));
  return gPreAnswer;
}
void RecordPost(const Ref<AXValidationManager>&, bool allHeld) {
  gPassEvents.push_back(allHeld ? "post held" : "post failed");
}
std::string gCategoryToInstall;
// Logs the step before trying it, so a refused category still leaves "install" in the list. The
// last argument, true, permits changes to the target; with false the installation is refused.
void RecordInstall(const Ref<AXValidationManager>& manager) {
  gPassEvents.push_back("install");
  gPassEvents.push_back(installSafeCategory(manager, NSString::string(gCategoryToInstall), true)
                            ? "installed"
                            : "refused");
}

TEST(ValidationManager, APassRunsPreValidationsPostThenInstallation) {
  CategoryFixture fixture = MakeCategory("RTTestPassModule");
  gValidatedMember = "title";
  gCategoryToInstall = "RTTestPassModuleAccessibility";
  // The events are global and outlive a test, so they have to be cleared before each pass.
  gPassEvents.clear();
  gPreAnswer = true;
  auto manager = std::make_shared<AXValidationManager>();
  EXPECT_TRUE(manager->performValidations(RecordValidations, RecordPre, RecordPost, RecordInstall));
  EXPECT_THAT(gPassEvents, ElementsAre("pre", "validations", "post held", "install", "installed"));
  EXPECT_TRUE(isEqualToString(manager->validationTargetName(), "Target"));
  EXPECT_EQ(LabelOf(fixture.target), "from the category");
  EXPECT_THAT(manager->installedCategories(), ElementsAre("RTTestPassModuleAccessibility"));
}

TEST(ValidationManager, WithoutChecksTheValidationsAreSkippedAndTheCategoryInstalledUnchecked) {
  CategoryFixture fixture = MakeCategory("RTTestUncheckedModule");
  gValidatedMember = "no such member";
  gCategoryToInstall = "RTTestUncheckedModuleAccessibility";
  gPassEvents.clear();
  gPreAnswer = false;
  auto manager = std::make_shared<AXValidationManager>();
  // Returns false because the validations never ran, although the category was installed. The null
  // in place of the post step is accepted and simply adds no event.
  EXPECT_FALSE(manager->performValidations(RecordValidations, RecordPre, nullptr, RecordInstall));
  EXPECT_THAT(gPassEvents, ElementsAre("pre", "install", "installed"));
  // The category's own validation names a member that doesn't exist, so an empty list shows that
  // it wasn't run either.
  EXPECT_THAT(manager->validationFailures(), IsEmpty());
  EXPECT_EQ(LabelOf(fixture.target), "from the category");
}

TEST(ValidationManager, ACategoryWithAFailedValidationIsNotInstalled) {
  CategoryFixture fixture = MakeCategory("RTTestFailingModule");
  gValidatedMember = "no such member";
  gCategoryToInstall = "RTTestFailingModuleAccessibility";
  gPassEvents.clear();
  gPreAnswer = true;
  auto manager = std::make_shared<AXValidationManager>();
  EXPECT_FALSE(
      manager->performValidations(RecordValidations, RecordPre, RecordPost, RecordInstall));
  // The post step still reports success, because RecordValidations itself answered true. The
  // failure only appears when the installation runs the category's own validation, and that is
  // what turns the result of the whole pass to false.
  EXPECT_THAT(gPassEvents, ElementsAre("pre", "validations", "post held", "install", "refused"));
  ASSERT_EQ(manager->validationFailures().size(), 1u);
  EXPECT_EQ(manager->validationFailures()[0].methodName, "no such member");
  EXPECT_EQ(LabelOf(fixture.target), "(null)") << "the module keeps its own answer";
  EXPECT_THAT(manager->installedCategories(), IsEmpty());
}

TEST(ValidationManager, RefusesCategoriesThatCannotServe) {
  gValidatedMember = "title";
  auto manager = std::make_shared<AXValidationManager>();
  // Not a class at all, and a name no class has.
  EXPECT_FALSE(installSafeCategory(manager, nullptr, true));
  EXPECT_FALSE(installSafeCategory(manager, NSString::string("RTTestNoCategory"), true));
  // A base that is the category itself.
  CategoryFixture ownBase = MakeCategory("RTTestOwnBaseModule", OwnClassAsBase);
  EXPECT_FALSE(
      installSafeCategory(manager, NSString::string("RTTestOwnBaseModuleAccessibility"), true));
  EXPECT_EQ(LabelOf(ownBase.target), "(null)");
  // A target the process does not have.
  Class orphan = Define("RTTestOrphanAccessibility", UIAccessibilitySafeCategoryClass());
  orphan->addClassMethod("safeCategoryTargetClassName", TargetNameFromClass);
  orphan->addClassMethod("safeCategoryBaseClass", SafeBase);
  EXPECT_FALSE(installSafeCategory(manager, NSString::string("RTTestOrphanAccessibility"), true));
  // A category that may not touch its target.
  CategoryFixture shy = MakeCategory("RTTestShyModule");
  EXPECT_FALSE(
      installSafeCategory(manager, NSString::string("RTTestShyModuleAccessibility"), false));
  EXPECT_EQ(LabelOf(shy.target), "(null)");
  // A null manager installs nothing.
  EXPECT_FALSE(
      installSafeCategory(nullptr, NSString::string("RTTestShyModuleAccessibility"), true));
  EXPECT_EQ(LabelOf(shy.target), "(null)");
  EXPECT_THAT(manager->installedCategories(), IsEmpty());
}

TEST(ValidationManager, TheSharedInstanceIsOneObjectAndNullManagersIgnoreMessages) {
  EXPECT_EQ(AXValidationManager::sharedInstance(), AXValidationManager::sharedInstance());
  EXPECT_FALSE(performValidations(nullptr, RecordValidations, RecordPre, nullptr, RecordInstall));
  // These calls return nothing to check; the test passes if they come back without touching the
  // null manager.
  setValidationTargetName(nullptr, NSString::string("ignored"));
  setOverrideProcessName(nullptr, NSString::string("ignored"));
  setDebugBuild(nullptr, true);
}

}  // namespace
