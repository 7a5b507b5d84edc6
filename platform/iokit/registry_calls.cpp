// The I/O registry calls over the linked backend's registry: handles for the objects it gives
// out, iterators over its answers, property search through parents, connections and ports.
#include <map>
#include <mutex>
#include <set>

#include "platform/iokit/registry_backend.h"

struct IONotificationPort {
  CFRunLoopSourceRef source = nullptr;
};

namespace {

using iokit::ActiveRegistry;
using iokit::RegistryEntry;
using iokit::UserClient;

// Parents are followed at most this far, so that a registry with a loop cannot hang a search.
constexpr int kMaxAncestorDepth = 64;

// The state behind an iterator handle. Copies of the handle share it, so a step made through one
// copy is seen by the next call. The class name is kept so that a reset can ask the registry
// again.
struct Iterator {
  std::string className;
  std::vector<Ref<RegistryEntry>> entries;
  std::size_t next = 0;
  std::uint64_t generation = 0;
};

// Exactly one of the three pointers is set by the calls that make a handle, and it tells what kind
// of handle it is. The count belongs to the handle's number, not to the object behind it.
struct Handle {
  Ref<RegistryEntry> entry;
  Ref<Iterator> iterator;
  Ref<UserClient> client;
  long references = 1;
};

// The lock covers the map and the last number given out. It is not held while the backend is asked
// something, so a backend may take or release handles during a call.
struct HandleTable {
  std::mutex lock;
  std::map<io_object_t, Handle> handles;
  io_object_t last = 0;
};

HandleTable& Table() {
  static HandleTable table;
  return table;
}

// Stores the handle with one reference, which the caller of the public function has to give back.
io_object_t NewHandle(Handle handle) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  // Numbers count upward, so a released one does not return until the counter has wrapped. After a
  // wrap the loop steps over IO_OBJECT_NULL and over numbers still in use.
  do {
    ++table.last;
  } while (table.last == IO_OBJECT_NULL || table.handles.count(table.last) != 0);
  table.handles.emplace(table.last, std::move(handle));
  return table.last;
}

// A copy of what the handle holds (its objects stay alive while the copy lives), or nothing.
bool Lookup(io_object_t object, Handle& out) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.handles.find(object);
  if (found == table.handles.end()) return false;
  out = found->second;
  return true;
}

// Null for an unknown number and also for a handle of another kind, such as an iterator, so
// callers need one test for both.
Ref<RegistryEntry> EntryOf(io_object_t object) {
  Handle handle;
  return Lookup(object, handle) ? handle.entry : nullptr;
}

Ref<Iterator> IteratorOf(io_object_t object) {
  Handle handle;
  return Lookup(object, handle) ? handle.iterator : nullptr;
}

// The class a matching dictionary asks for, and the dictionary's reference given back.
std::string TakeMatchingClass(CFDictionaryRef matching) {
  std::string name;
  CFTypeRef value = CFDictionaryGetValue(matching, CFSTR(kIOProviderClassKey));
  if (CFGetTypeID(value) == CFStringGetTypeID()) {
    // Copied into the string before the release below, since the text belongs to a value the
    // dictionary holds. A value that is not a string leaves the name empty.
    name = CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8);
  }
  CFRelease(matching);
  return name;
}

// A key without readable text becomes the empty string, so the backend is still asked with a valid
// string.
std::string KeyText(CFStringRef key) {
  const char* text = CFStringGetCStringPtr(key, kCFStringEncodingUTF8);
  return text ? text : "";
}

void NoDelivery(void*) {}

}  // namespace

std::size_t iokit::LiveHandleCount() {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.handles.size();
}

mach_port_t mach_task_self() {
  return 0x103;
}

CFMutableDictionaryRef IOServiceMatching(const char* name) {
  if (name == nullptr) return nullptr;
  CFStringRef className =
      CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8);
  if (className == nullptr) return nullptr;
  CFMutableDictionaryRef matching = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(matching, CFSTR(kIOProviderClassKey), className);
  // The dictionary's value callbacks have retained the string, so only the reference made here is
  // dropped.
  CFRelease(className);
  return matching;
}

// Uses up the reference to the dictionary even when nothing matches. Only the first match gets a
// handle; the others go with the vector.
io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef matching) {
  if (matching == nullptr) return IO_OBJECT_NULL;
  std::string name = TakeMatchingClass(matching);
  std::vector<Ref<RegistryEntry>> services;
  if (ActiveRegistry().matchingServices(name, services) != kIOReturnSuccess || services.empty()) {
    return IO_OBJECT_NULL;
  }
  return NewHandle(Handle{services.front(), nullptr, nullptr});
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                           io_iterator_t* existing) {
  if (matching == nullptr || existing == nullptr) {
    CFRelease(matching);
    return kIOReturnBadArgument;
  }
  auto iterator = std::make_shared<Iterator>();
  iterator->className = TakeMatchingClass(matching);
  iokit::Registry& registry = ActiveRegistry();
  // Read before the objects are asked for: if the registry changes in between, the iterator counts
  // as outdated instead of passing for current with an old list.
  iterator->generation = registry.generation();
  IOReturn code = registry.matchingServices(iterator->className, iterator->entries);
  if (code != kIOReturnSuccess) return code;
  *existing = NewHandle(Handle{nullptr, iterator, nullptr});
  return kIOReturnSuccess;
}

// Gives a new handle for each object, to be released on its own, apart from the iterator. The end
// of the list and a bad iterator both answer IO_OBJECT_NULL. The generation is not compared here;
// IOIteratorIsValid does that.
io_object_t IOIteratorNext(io_iterator_t iterator) {
  Ref<Iterator> state = IteratorOf(iterator);
  if (!state || state->next >= state->entries.size()) return IO_OBJECT_NULL;
  return NewHandle(Handle{state->entries[state->next++], nullptr, nullptr});
}

boolean_t IOIteratorIsValid(io_iterator_t iterator) {
  Ref<Iterator> state = IteratorOf(iterator);
  return state && state->generation == ActiveRegistry().generation();
}

// Asks the registry afresh rather than rewinding the old list, so the objects may differ from the
// first pass. If the registry refuses, the iterator stays usable but empty.
void IOIteratorReset(io_iterator_t iterator) {
  Ref<Iterator> state = IteratorOf(iterator);
  if (!state) return;
  iokit::Registry& registry = ActiveRegistry();
  state->generation = registry.generation();
  state->entries.clear();
  state->next = 0;
  if (registry.matchingServices(state->className, state->entries) != kIOReturnSuccess)
    state->entries.clear();
}

// Adds a reference under the same number, so LiveHandleCount does not change.
kern_return_t IOObjectRetain(io_object_t object) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.handles.find(object);
  if (found == table.handles.end()) return kIOReturnBadArgument;
  ++found->second.references;
  return kIOReturnSuccess;
}

kern_return_t IOObjectRelease(io_object_t object) {
  Handle released;
  {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.handles.find(object);
    if (found == table.handles.end()) return kIOReturnBadArgument;
    // A handle made and then retained once stands at 2: the first release leaves it at 1 and in
    // the table, the second brings it to 0 and removes it.
    if (--found->second.references > 0) return kIOReturnSuccess;
    // The backend's objects go outside the lock: their destructors may call back.
    released = std::move(found->second);
    table.handles.erase(found);
  }
  return kIOReturnSuccess;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef, IOOptionBits) {
  Ref<RegistryEntry> object = EntryOf(entry);
  if (!object || key == nullptr) return nullptr;
  return CFBridgingRetain(object->property(KeyText(key)));
}

// Asks the object itself first, and its ancestors only when both the recursive and the parents
// option are set and a plane is given.
CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const char* plane,
                                          CFStringRef key, CFAllocatorRef, IOOptionBits options) {
  Ref<RegistryEntry> start = EntryOf(entry);
  if (!start || key == nullptr) return nullptr;
  const std::string name = KeyText(key);
  if (id value = start->property(name)) return CFBridgingRetain(value);
  const IOOptionBits upward = kIORegistryIterateRecursively | kIORegistryIterateParents;
  if ((options & upward) != upward || plane == nullptr) return nullptr;
  // Level by level, so that the nearest ancestor that has the property answers.
  std::set<std::uint64_t> seen{start->entryID()};
  std::vector<Ref<RegistryEntry>> level{start};
  for (int depth = 0; depth < kMaxAncestorDepth && !level.empty(); ++depth) {
    std::vector<Ref<RegistryEntry>> parents;
    for (const auto& child : level) {
      for (auto& parent : child->parents(plane)) {
        // An ancestor reached by two paths is asked once, and a path leading back to the start
        // ends there, because the start's ID is already in the set.
        if (!parent || !seen.insert(parent->entryID()).second) continue;
        // Within a level the first parent in the backend's order wins, and later ones are not
        // asked.
        if (id value = parent->property(name)) return CFBridgingRetain(value);
        parents.push_back(std::move(parent));
      }
    }
    level = std::move(parents);
  }
  return nullptr;
}

kern_return_t IORegistryEntrySetCFProperty(io_registry_entry_t entry, CFStringRef propertyName,
                                           CFTypeRef property) {
  Ref<RegistryEntry> object = EntryOf(entry);
  if (!object || propertyName == nullptr || property == nullptr) return kIOReturnBadArgument;
  return object->setProperty(KeyText(propertyName), CFBridgingObject(property));
}

kern_return_t IOKitWaitQuiet(mach_port_t, mach_timespec_t* waitTime) {
  return ActiveRegistry().waitQuiet(waitTime);
}

kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, std::uint32_t type,
                            io_connect_t* connect) {
  Ref<RegistryEntry> object = EntryOf(service);
  if (!object || connect == nullptr) return kIOReturnBadArgument;
  Ref<UserClient> client;
  IOReturn code = object->open(owningTask, type, &client);
  if (code != kIOReturnSuccess) return code;
  // A backend that reports success without a client is turned into an error, so that a connection
  // handle always has a client to call.
  if (!client) return kIOReturnError;
  *connect = NewHandle(Handle{nullptr, nullptr, client});
  return kIOReturnSuccess;
}

// Removes the handle whatever its reference count and whatever code the client answers. The local
// copy keeps the client alive past the erase, so this call does not destroy it under the lock.
kern_return_t IOServiceClose(io_connect_t connect) {
  Handle handle;
  if (!Lookup(connect, handle) || !handle.client) return kIOReturnBadArgument;
  IOReturn code = handle.client->close();
  {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.handles.erase(connect);
  }
  return code;
}

kern_return_t IOConnectCallStructMethod(io_connect_t connection, std::uint32_t selector,
                                        const void* inputStruct, std::size_t inputStructCnt,
                                        void* outputStruct, std::size_t* outputStructCnt) {
  // This copy keeps the client alive until the call returns, even if the connection is closed
  // meanwhile.
  Handle handle;
  if (!Lookup(connection, handle) || !handle.client) return kIOReturnBadArgument;
  // Stands in for a missing count, so the backend can read and write the size without a null test
  // and sees no room for output.
  std::size_t noRoom = 0;
  return handle.client->callStructMethod(selector, inputStruct, inputStructCnt, outputStruct,
                                         outputStructCnt ? outputStructCnt : &noRoom);
}

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
  if (!ActiveRegistry().notificationPortAvailable()) return nullptr;
  // The source exists so that callers have something to add to a run loop; its callback does
  // nothing.
  CFRunLoopSourceContext context{0, nullptr, NoDelivery};
  auto* port = new IONotificationPort;
  port->source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
  return port;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
  if (notify == nullptr) return;
  // Looks only at the calling thread's run loop, in the default mode, so the port is to be
  // destroyed on the thread that added its source.
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), notify->source, kCFRunLoopDefaultMode);
  CFRelease(notify->source);
  delete notify;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  return notify ? notify->source : nullptr;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort,
                                               const char* notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback,
                                               void*, io_iterator_t* notification) {
  if (notifyPort == nullptr || notificationType == nullptr || matching == nullptr ||
      notification == nullptr) {
    CFRelease(matching);
    return kIOReturnBadArgument;
  }
  // The objects matching now reach the caller through this iterator, not through the callback,
  // which is not kept. It works like one from IOServiceGetMatchingServices, and a reset asks for
  // the class in the same way.
  auto iterator = std::make_shared<Iterator>();
  iterator->className = TakeMatchingClass(matching);
  iokit::Registry& registry = ActiveRegistry();
  iterator->generation = registry.generation();
  IOReturn code =
      registry.matchedNotification(notificationType, iterator->className, iterator->entries);
  if (code != kIOReturnSuccess) return code;
  *notification = NewHandle(Handle{nullptr, iterator, nullptr});
  return kIOReturnSuccess;
}
