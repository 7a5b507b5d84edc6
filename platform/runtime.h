// The object runtime: classes registered by name, each with a superclass, class-level operations
// and instance methods that carry their type codes; objects of those classes with named members;
// messages sent by name. A message to a null receiver, or one that names no method, answers
// null, false or 0, so code built on the runtime needs no null tests of its own.
//
// The runtime lives in one shared library with the accessibility runtime and the object library,
// so a process has one class registry however many plug-ins it loads. Plug-ins are built with
// hidden visibility; the declarations here and in the headers they pull in keep default
// visibility so that their references bind to that one library.
#pragma once

#pragma GCC visibility push(default)

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation_locale.h"

class RTClass;
class RTObject;
using Class = Ref<RTClass>;

// What a method answers or takes, as its type code says: "@" an object (classes are objects
// too), "B" a truth value, "Q" a 64-bit unsigned number, "v" nothing.
struct RTValue {
  id object;
  std::uint64_t scalar = 0;

  static RTValue Object(id object);
  static RTValue Bool(bool value);
  static RTValue Unsigned(std::uint64_t value);
  bool boolValue() const { return scalar != 0; }
};

// The arguments a method was sent with; reading past them gives null or 0.
using RTArguments = std::span<const RTValue>;
id RTObjectArgument(RTArguments arguments, std::size_t index);

// Method bodies. The runtime calls them only with a live receiver.
using RTClassImp = RTValue (*)(const Class& self, RTArguments arguments);
using RTInstanceImp = RTValue (*)(const id& self, RTArguments arguments);

struct RTInstanceMethod {
  std::string name;
  // The return type's code first, then one code per argument.
  std::vector<std::string> signature;
  RTInstanceImp imp = nullptr;
  // Set for a member's getter, which answers the member's value instead of calling imp.
  std::string member;
};

class RTClass : public NSObject {
 public:
  RTClass(std::string name, Class superclass, const void* definedIn);
  ~RTClass() override;

  const std::string& name() const { return name_; }
  const Class& superclass() const { return superclass_; }
  // An address inside the module that defined the class: its bundle is found from it.
  const void* definedIn() const { return definedIn_; }
  // True for the class itself and for every class below other.
  bool isSubclassOfClass(const RTClass& other) const;

  void addClassMethod(std::string name, RTClassImp imp);
  void addInstanceMethod(std::string name, std::vector<std::string> signature, RTInstanceImp imp);
  // A member kept on each object, read through the getter of the same name whose signature is
  // the member's type code alone.
  void addMember(std::string name, std::string typeCode);
  // Makes the instance methods that source and its superclasses up to (not including) stop
  // define answer for objects of this class, in place of this class's own.
  void adoptInstanceMethods(const RTClass& source, const RTClass& stop);

  // Lookups walk up the superclass chain; null when no class in it has the method.
  const RTInstanceMethod* instanceMethod(std::string_view name) const;
  RTClassImp classMethod(std::string_view name) const;
  // The names of the instance methods this class itself defines.
  std::vector<std::string> ownInstanceMethodNames() const;

  // How many objects of exactly this class have been created.
  std::uint64_t instancesCreated() const {
    return instancesCreated_.load(std::memory_order_relaxed);
  }
  void noteInstanceCreated() { instancesCreated_.fetch_add(1, std::memory_order_relaxed); }

  // The bundle of the defining module, looked up once: a loaded module does not move.
  Ref<NSBundle> bundle() const;

  std::string description() const override { return name_; }
  std::string className() const override { return "Class"; }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>()(name);
    }
  };
  template <class T>
  using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

  const RTInstanceMethod* ownInstanceMethod(std::string_view name) const;

  std::string name_;
  Class superclass_;
  const void* definedIn_;
  std::atomic<std::uint64_t> instancesCreated_{0};

  mutable std::shared_mutex mutex_;
  NameMap<RTClassImp> classMethods_;
  NameMap<const RTInstanceMethod*> instanceMethods_;
  // Every method ever defined or adopted. Entries are never freed, so a method found by a
  // lookup stays valid while a category replaces it on another thread.
  std::vector<std::unique_ptr<RTInstanceMethod>> methodStore_;

  mutable std::once_flag bundleOnce_;
  mutable Ref<NSBundle> bundle_;
};

// An object of a runtime class, holding its members by name.
class RTObject : public NSObject {
 public:
  explicit RTObject(Class cls);
  ~RTObject() override;

  const Class& isa() const { return class_; }
  id member(std::string_view name) const;
  // A null value clears the member. Truth-value members hold an NSNumber.
  void setMember(std::string_view name, id value);

  std::string className() const override;

 private:
  Class class_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, id>> members_;
};

// The root class "NSObject", under which the runtime's own classes and every class defined
// without a superclass sit.
const Class& RTRootClass();

// Registers a class; null when the name is empty or already taken (the first definition
// stays). definedIn is any address inside the defining module: a function or a static of it.
Class RTDefineClass(std::string_view name, const Class& superclass, const void* definedIn);
Class RTClassNamed(std::string_view name);

// A loader opens a provisional batch before it runs a module's constructors: every class
// defined until the batch ends belongs to it. Committing keeps them; discarding takes them out
// of the registry again, so that a refused module leaves no class behind and a later module may
// define the same names. One batch at a time; a loader defines nothing else while it is open.
void RTBeginProvisionalClasses();
void RTCommitProvisionalClasses();
void RTDiscardProvisionalClasses();
// The object's class: an RTObject's class, a class's own class object is none (null).
Class RTClassOf(const id& object);

// A new object of the class: plain allocation and default initialization. Null for null.
Ref<RTObject> RTCreateInstance(const Class& cls);

// Sends a message by name. A class receives its class-level operations, an RTObject its
// instance methods; anything else, a null receiver or a name no method answers gives an empty
// value (null object, false, 0).
RTValue RTSendMessage(const id& receiver, std::string_view selector, RTArguments arguments = {});
RTValue RTSendClassMessage(const Class& cls, std::string_view selector, RTArguments arguments = {});
bool RTRespondsToSelector(const id& receiver, std::string_view selector);

// Key-based access for code that must never fail on an object it does not know. A getter
// method of that name is asked first (a truth value or number comes back as an NSNumber), then
// a member of that name; a dictionary answers its entry. Anything else is null.
id safeValueForKey(const id& object, std::string_view key);
// The value's truth: an NSNumber's boolValue; false for anything else and for null.
bool safeBoolForKey(const id& object, std::string_view key);
// The value when it is a string, else null.
Ref<NSString> safeStringForKey(const id& object, std::string_view key);

// The bundle that holds the class: the nearest enclosing "*.axbundle" folder of the module that
// defined it (the main bundle for the executable's own classes); null when there is none.
Ref<NSBundle> bundleForClass(const Class& cls);

#pragma GCC visibility pop
