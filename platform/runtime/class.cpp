// Classes and their objects: method tables, members, the defining module's bundle.
#include "platform/runtime.h"

RTValue RTValue::Object(id object) {
  RTValue value;
  value.object = std::move(object);
  return value;
}

RTValue RTValue::Bool(bool flag) {
  RTValue value;
  value.scalar = flag ? 1 : 0;
  return value;
}

RTValue RTValue::Unsigned(std::uint64_t number) {
  RTValue value;
  value.scalar = number;
  return value;
}

// An argument sent as a scalar gives null as well, because its object was left unset.
id RTObjectArgument(RTArguments arguments, std::size_t index) {
  return index < arguments.size() ? arguments[index].object : nullptr;
}

// ---------------------------------------------------------------------------------------------

RTClass::RTClass(std::string name, Class superclass, const void* definedIn)
    : name_(std::move(name)), superclass_(std::move(superclass)), definedIn_(definedIn) {}

RTClass::~RTClass() = default;

bool RTClass::isSubclassOfClass(const RTClass& other) const {
  for (const RTClass* cls = this; cls != nullptr; cls = cls->superclass_.get()) {
    if (cls == &other) return true;
  }
  return false;
}

void RTClass::addClassMethod(std::string name, RTClassImp imp) {
  std::unique_lock lock(mutex_);
  classMethods_[std::move(name)] = imp;
}

void RTClass::addInstanceMethod(std::string name, std::vector<std::string> signature,
                                RTInstanceImp imp) {
  auto method = std::make_unique<RTInstanceMethod>();
  method->name = name;
  method->signature = std::move(signature);
  method->imp = imp;
  std::unique_lock lock(mutex_);
  // The raw pointer is taken before the unique_ptr moves into the store, and the move leaves the
  // method at the same address. With the two lines swapped, the table would receive null.
  instanceMethods_[std::move(name)] = method.get();
  methodStore_.push_back(std::move(method));
}

// The one-entry signature makes key access accept the method as a getter, and the filled member
// field makes message sending read the receiver's member instead of calling the null imp.
void RTClass::addMember(std::string name, std::string typeCode) {
  auto method = std::make_unique<RTInstanceMethod>();
  method->name = name;
  method->signature = {std::move(typeCode)};
  method->member = name;
  std::unique_lock lock(mutex_);
  instanceMethods_[std::move(name)] = method.get();
  methodStore_.push_back(std::move(method));
}

// Methods are copied, so the adopted ones do not depend on source staying alive. With source C
// under B under stop A, chain holds C, B; the reverse loop adopts B's methods first, then C's over
// them. Passing stop itself as source adopts nothing, and a stop that is not above source lets the
// walk take in the root's methods too.
void RTClass::adoptInstanceMethods(const RTClass& source, const RTClass& stop) {
  // Walk from the top down so that a subclass's method wins over its superclass's.
  std::vector<const RTClass*> chain;
  for (const RTClass* cls = &source; cls != nullptr && cls != &stop; cls = cls->superclass_.get()) {
    chain.push_back(cls);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::vector<RTInstanceMethod> copies;
    {
      // This lock is released before the class's own lock is taken below, so no two class locks
      // are held at once and a chain that contains this class does not block on itself.
      std::shared_lock lock((*it)->mutex_);
      for (const auto& entry : (*it)->instanceMethods_) copies.push_back(*entry.second);
    }
    for (auto& copy : copies) {
      auto method = std::make_unique<RTInstanceMethod>(std::move(copy));
      std::unique_lock lock(mutex_);
      instanceMethods_[method->name] = method.get();
      methodStore_.push_back(std::move(method));
    }
  }
}

const RTInstanceMethod* RTClass::ownInstanceMethod(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto found = instanceMethods_.find(name);
  return found == instanceMethods_.end() ? nullptr : found->second;
}

// Each class is locked only for its own lookup, and the nearest definition wins. The method
// belongs to the class that defines it, so that class must outlive any use of the pointer.
const RTInstanceMethod* RTClass::instanceMethod(std::string_view name) const {
  for (const RTClass* cls = this; cls != nullptr; cls = cls->superclass_.get()) {
    if (const RTInstanceMethod* method = cls->ownInstanceMethod(name)) return method;
  }
  return nullptr;
}

RTClassImp RTClass::classMethod(std::string_view name) const {
  for (const RTClass* cls = this; cls != nullptr; cls = cls->superclass_.get()) {
    std::shared_lock lock(cls->mutex_);
    auto found = cls->classMethods_.find(name);
    // An entry with a null imp ends the search too, hiding a superclass's operation of the same
    // name.
    if (found != cls->classMethods_.end()) return found->second;
  }
  return nullptr;
}

std::vector<std::string> RTClass::ownInstanceMethodNames() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : instanceMethods_) names.push_back(entry.first);
  return names;
}

Ref<NSBundle> RTClass::bundle() const {
  // Concurrent first callers wait for the one lookup, and a null result is kept like any other.
  std::call_once(bundleOnce_, [this] { bundle_ = NSBundle::bundleForAddress(definedIn_); });
  return bundle_;
}

// ---------------------------------------------------------------------------------------------

RTObject::RTObject(Class cls) : class_(std::move(cls)) {}

RTObject::~RTObject() = default;

id RTObject::member(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : members_) {
    if (entry.first == name) return entry.second;
  }
  return nullptr;
}

void RTObject::setMember(std::string_view name, id value) {
  std::lock_guard lock(mutex_);
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == name) {
      if (value) {
        it->second = std::move(value);
      } else {
        // Erasing invalidates the iterator, so the function has to return before the loop advances
        // it.
        members_.erase(it);
      }
      return;
    }
  }
  if (value) members_.emplace_back(std::string(name), std::move(value));
}

// Needs a non-null class_; RTCreateInstance turns a null class away before it builds an object.
std::string RTObject::className() const {
  return class_->name();
}
