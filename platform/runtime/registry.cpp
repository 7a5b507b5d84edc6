// The class registry and message sending.
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/runtime.h"

namespace {

// Any address inside this library: the runtime's own classes belong to it.
const char kDefinedHere = 0;

struct Registry {
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>()(name);
    }
  };
  std::shared_mutex mutex;
  std::unordered_map<std::string, Class, NameHash, std::equal_to<>> classes;
  // The classes of the batch a loader has open, while it is open.
  bool provisional = false;
  std::vector<Class> batch;
};

// Never destroyed: modules and other threads may look classes up while the process exits.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

RTValue CallInstanceMethod(const RTInstanceMethod& method, const id& receiver,
                           const RTObject* object, RTArguments arguments) {
  if (!method.member.empty()) {
    // A member's getter: "B" and "Q" members come back as scalars, as their code says.
    id value = object != nullptr ? object->member(method.member) : nullptr;
    const std::string& code = method.signature.front();
    if (code == "@") return RTValue::Object(std::move(value));
    auto number = As<NSNumber>(value);
    if (code == "B") return RTValue::Bool(number && number->boolValue());
    return RTValue::Unsigned(number ? static_cast<std::uint64_t>(number->longLongValue()) : 0);
  }
  return method.imp != nullptr ? method.imp(receiver, arguments) : RTValue{};
}

}  // namespace

// The first call takes the registry lock inside the static's initializer, so a caller must not
// already hold that lock: it is not recursive.
const Class& RTRootClass() {
  static const Class root = [] {
    Class cls = std::make_shared<RTClass>("NSObject", nullptr, &kDefinedHere);
    Registry& registry = TheRegistry();
    std::unique_lock lock(registry.mutex);
    registry.classes.emplace(cls->name(), cls);
    return cls;
  }();
  return root;
}

Class RTDefineClass(std::string_view name, const Class& superclass, const void* definedIn) {
  if (name.empty()) return nullptr;
  // The parent is settled before locking, because RTRootClass may need the same mutex.
  Class parent = superclass ? superclass : RTRootClass();
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  // The check and the insertion share one exclusive lock, so of two threads defining the same
  // name, one gets the class and the other null.
  if (registry.classes.find(name) != registry.classes.end()) return nullptr;
  Class cls = std::make_shared<RTClass>(std::string(name), std::move(parent), definedIn);
  registry.classes.emplace(cls->name(), cls);
  if (registry.provisional) registry.batch.push_back(cls);
  return cls;
}

void RTBeginProvisionalClasses() {
  RTRootClass();  // never part of a batch
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  // If an earlier batch is still open, clearing the list only forgets its classes; they stay
  // registered.
  registry.provisional = true;
  registry.batch.clear();
}

// The classes have been in the registry since they were defined, so keeping them only means
// forgetting the list.
void RTCommitProvisionalClasses() {
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  registry.provisional = false;
  registry.batch.clear();
}

// Objects, subclasses and other holders of a reference keep a discarded class alive; what goes is
// its entry under its name.
void RTDiscardProvisionalClasses() {
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  for (const Class& cls : registry.batch) {
    auto found = registry.classes.find(cls->name());
    // The identity check spares a different class that now holds the name. The batch's own
    // reference keeps cls valid through the erase.
    if (found != registry.classes.end() && found->second == cls) registry.classes.erase(found);
  }
  registry.provisional = false;
  registry.batch.clear();
}

Class RTClassNamed(std::string_view name) {
  RTRootClass();  // the root is registered on first use
  Registry& registry = TheRegistry();
  std::shared_lock lock(registry.mutex);
  auto found = registry.classes.find(name);
  return found == registry.classes.end() ? nullptr : found->second;
}

Class RTClassOf(const id& object) {
  const auto* instance = dynamic_cast<const RTObject*>(object.get());
  return instance != nullptr ? instance->isa() : nullptr;
}

Ref<RTObject> RTCreateInstance(const Class& cls) {
  if (!cls) return nullptr;
  cls->noteInstanceCreated();
  return std::make_shared<RTObject>(cls);
}

RTValue RTSendClassMessage(const Class& cls, std::string_view selector, RTArguments arguments) {
  if (!cls) return {};
  RTClassImp imp = cls->classMethod(selector);
  // The operation receives the class the message was sent to, even when a superclass supplied it.
  return imp != nullptr ? imp(cls, arguments) : RTValue{};
}

RTValue RTSendMessage(const id& receiver, std::string_view selector, RTArguments arguments) {
  NSObject* target = receiver.get();
  if (target == nullptr) return {};
  if (const auto* object = dynamic_cast<const RTObject*>(target)) {
    const RTInstanceMethod* method = object->isa()->instanceMethod(selector);
    return method != nullptr ? CallInstanceMethod(*method, receiver, object, arguments) : RTValue{};
  }
  if (dynamic_cast<const RTClass*>(target) != nullptr) {
    // The dynamic_cast has proved the type, so the static cast holds, and the result shares
    // ownership with the receiver.
    return RTSendClassMessage(std::static_pointer_cast<RTClass>(receiver), selector, arguments);
  }
  return {};
}

bool RTRespondsToSelector(const id& receiver, std::string_view selector) {
  NSObject* target = receiver.get();
  if (const auto* object = dynamic_cast<const RTObject*>(target)) {
    // Tests for the method entry and not its imp, so a member's getter counts although its imp is
    // null.
    return object->isa()->instanceMethod(selector) != nullptr;
  }
  if (const auto* cls = dynamic_cast<const RTClass*>(target)) {
    return cls->classMethod(selector) != nullptr;
  }
  return false;
}
