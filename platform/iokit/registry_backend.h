// The seam between the calls of platform/iokit.h and a registry backend. Only backends and the
// tests that program them include this file; component code includes platform/iokit.h alone.
//
// The calls themselves (handles, iterators, matching dictionaries, property search through
// parents, notification ports, the conversion between objects and CF handles) are written once,
// in platform/iokit/registry_calls.cpp. A backend answers the questions below in plain objects of
// the object library, and defines iokit::ActiveRegistry(). It is a static library made with
//
//     iokit_add_backend(<target> <sources>...)
//
// (platform/iokit/CMakeLists.txt), which puts the calls' objects into the same archive, so that an
// executable picks its registry by linking exactly one backend target.
//
// Backends never print; every failure is an IOReturn code (platform/iokit.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation.h"
#include "platform/iokit.h"

namespace iokit {

// An open connection to a driver's user client (IOServiceOpen .. IOServiceClose).
class UserClient {
 public:
  virtual ~UserClient() = default;

  // IOConnectCallStructMethod. The input lies in the calling process and stays valid for the
  // call (so does any memory it points to, such as the attach request). *outputSize is the
  // output's room on entry; set it to the bytes written. Answer 0 or the driver's code.
  virtual IOReturn callStructMethod(std::uint32_t selector, const void* input,
                                    std::size_t inputSize, void* output,
                                    std::size_t* outputSize) = 0;
  // IOServiceClose: called once, before the object goes. Answer 0 or a code.
  virtual IOReturn close() { return kIOReturnSuccess; }
};

// One registered object of the registry (a service, a media object, the resources object...).
class RegistryEntry {
 public:
  virtual ~RegistryEntry() = default;

  // Stays the same while the object is registered, and differs between objects at once.
  virtual std::uint64_t entryID() const = 0;
  // The object's own property, or null. It may be computed when asked (and only then), so
  // that only the objects a caller looks at are probed. Values are strings, numbers, booleans,
  // data, arrays and dictionaries.
  virtual id property(const std::string& key) = 0;
  // The object's parents in a plane (kIOServicePlane), nearest first; none for a root.
  virtual std::vector<Ref<RegistryEntry>> parents(const std::string& plane) = 0;
  // IORegistryEntrySetCFProperty. On the IOResources object the key
  // "com.obrix.ObrixDiskImageController.load" = true is the driver-load trigger: answer 0 only
  // when the driver was loaded (or its loading was accepted), else a code.
  virtual IOReturn setProperty(const std::string& key, const id& value) {
    (void)key;
    (void)value;
    return kIOReturnUnsupported;
  }
  // IOServiceOpen for this service: 0 and a client, or a code (kIOReturnNotPrivileged...).
  virtual IOReturn open(task_port_t owningTask, std::uint32_t type, Ref<UserClient>* client) {
    (void)owningTask;
    (void)type;
    (void)client;
    return kIOReturnUnsupported;
  }
};

// The registry as a whole.
class Registry {
 public:
  virtual ~Registry() = default;

  // The objects of a class (the matching dictionary's "IOProviderClass"; "IOHDIXController",
  // "IOResources", "IOMedia") registered at this moment, in a stable order. Answer 0 and the
  // objects (none is fine), or a code when the registry cannot be asked.
  virtual IOReturn matchingServices(const std::string& className,
                                    std::vector<Ref<RegistryEntry>>& services) = 0;
  // Changes whenever an object is registered or goes away; iterators made under another value
  // are no longer valid. A backend that cannot tell answers 0 always.
  virtual std::uint64_t generation() { return 0; }
  // IOKitWaitQuiet: block until registration has settled, at most waitTime (null: no limit).
  // Answer 0, or kIOReturnTimeout when the time ran out.
  virtual IOReturn waitQuiet(const mach_timespec_t* waitTime) = 0;
  // IONotificationPortCreate: whether the registry gives notification ports.
  virtual bool notificationPortAvailable() { return true; }
  // IOServiceAddMatchingNotification: 0 and the objects that match now, or a code. The type is
  // kIOMatchedNotification.
  virtual IOReturn matchedNotification(const std::string& type, const std::string& className,
                                       std::vector<Ref<RegistryEntry>>& matchedNow) {
    if (type != kIOMatchedNotification) return kIOReturnUnsupported;
    return matchingServices(className, matchedNow);
  }
};

// The registry of the backend the executable links; each backend defines it once.
Registry& ActiveRegistry();

// Handles given out and not yet released: services, iterators and connections. For tests that
// check that a caller gives back everything it took.
std::size_t LiveHandleCount();

}  // namespace iokit
