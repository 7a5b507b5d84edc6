// Boxes and their reference counts, equality, and the bridge to the object library.
#include <map>
#include <mutex>

#include "platform/cf_objects/boxes.h"

// Each box holds one object, a type number and a reference count, and may own a cache that maps
// the addresses of objects to their boxes. BoxHeldBy and KeepBoxFor create that cache on first
// need and fill it. Each cached box carries one reference, which the owner's destructor gives back
// through CFRelease. That is why handles from Get calls live as long as their container. A single
// lock guards the caches, while the counts are atomic and need none.
struct cf::Object::Cache {
  std::map<const NSObject*, CFTypeRef> boxes;
};

namespace {

// One lock for every box's cache: the calls that fill caches are rare and short.
std::mutex& CacheLock() {
  // Made on the first call, so code running during another file's static initialization finds it
  // ready.
  static std::mutex lock;
  return lock;
}

}  // namespace

namespace cf {

Object::Object(id held, CFTypeID typeID, bool isImmortal)
    : object(std::move(held)), type(typeID), immortal(isImmortal) {}

Object::~Object() {
  Cache* held = nullptr;
  {
    // The cache is only detached under the lock. Releasing an entry can destroy another box, whose
    // destructor takes this same non-recursive lock, so releasing inside this block would deadlock
    // for an array that holds a dictionary.
    std::lock_guard<std::mutex> guard(CacheLock());
    held = cache;
    cache = nullptr;
  }
  if (held == nullptr) return;
  for (auto& entry : held->boxes) CFRelease(entry.second);
  delete held;
}

CFTypeRef Box(const id& object) {
  if (!object) return nullptr;
  // This test must precede the plain number test: a boolean is an NSNumber too and would otherwise
  // get a number box.
  if (auto number = As<NSNumber>(object); number && number->isBoolean()) {
    return number->boolValue() ? kCFBooleanTrue : kCFBooleanFalse;
  }
  if (As<NSString>(object)) return new String(object, kStringType);
  if (As<NSNumber>(object)) return new Number(object, kNumberType);
  if (As<NSData>(object)) return new Data(object, kDataType);
  if (As<NSDictionary>(object)) return new Dictionary(object, kDictionaryType);
  if (As<NSArray>(object)) return new Array(object, kArrayType);
  if (As<NSURL>(object)) return new URL(object, kURLType);
  if (As<NSUUID>(object)) return new UUID(object, kUUIDType);
  if (As<NSError>(object)) return new Error(object, kErrorType);
  return new Object(object, kOtherType);
}

CFTypeRef BoxHeldBy(CFTypeRef owner, const id& object) {
  if (owner == nullptr || !object) return nullptr;
  std::lock_guard<std::mutex> guard(CacheLock());
  if (owner->cache == nullptr) owner->cache = new Object::Cache;
  auto& slot = owner->cache->boxes[object.get()];
  // A fresh slot is null. The reference that comes with the new box becomes the cache's own, so
  // the caller only borrows the result.
  if (slot == nullptr) slot = Box(object);
  return slot;
}

void KeepBoxFor(CFTypeRef owner, CFTypeRef value) {
  if (owner == nullptr || value == nullptr || !value->object) return;
  std::lock_guard<std::mutex> guard(CacheLock());
  if (owner->cache == nullptr) owner->cache = new Object::Cache;
  auto& slot = owner->cache->boxes[value->object.get()];
  // The first handle recorded for an object stays. Replacing it would mean releasing a handle that
  // an earlier Get may have given out.
  if (slot == nullptr) slot = CFRetain(value);
}

}  // namespace cf

CFTypeID CFGetTypeID(CFTypeRef object) {
  // Type numbers start at 1, so 0 cannot be mistaken for one.
  return object ? object->type : 0;
}

CFTypeRef CFRetain(CFTypeRef object) {
  if (object != nullptr && !object->immortal)
    object->retainCount.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void CFRelease(CFTypeRef object) {
  if (object == nullptr || object->immortal) return;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire and release order makes other threads' earlier writes to the box visible before it
  // is deleted.
  if (object->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

CFIndex CFGetRetainCount(CFTypeRef object) {
  return object ? object->retainCount.load(std::memory_order_relaxed) : 0;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  // Null is tested before identity, so two null handles are not equal.
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return true;
  // The boolean true and the number 1 both hold an NSNumber, yet they differ in type number and so
  // are unequal.
  if (a->type != b->type) return false;
  return isEqual(a->object, b->object);
}

// The caller owns the result and balances it with CFRelease.
CFTypeRef CFBridgingRetain(const id& object) {
  return cf::Box(object);
}

id CFBridgingObject(CFTypeRef handle) {
  return handle ? handle->object : nullptr;
}
