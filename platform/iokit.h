// The I/O registry and user-client calls: finding services by class, their properties and
// parents, the registry's quiet wait, connections to a driver and its methods, and matching
// notifications. The registry itself is a backend, chosen by the target an executable links
// (iokit_linux, iokit_simulated, iokit_none); platform/iokit/registry_backend.h is the seam.
//
// Registry objects (services, iterators, connections) are handles numbered from 1; every handle
// a call gives out is released with IOObjectRelease (connections with IOServiceClose).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cf_objects.h"

using kern_return_t = int;
using IOReturn = kern_return_t;
using mach_port_t = unsigned int;
using task_port_t = mach_port_t;
using io_object_t = mach_port_t;
using io_iterator_t = io_object_t;
using io_service_t = io_object_t;
using io_registry_entry_t = io_object_t;
using io_connect_t = io_object_t;
using IOOptionBits = std::uint32_t;
using boolean_t = int;

inline constexpr mach_port_t MACH_PORT_NULL = 0;
inline constexpr io_object_t IO_OBJECT_NULL = 0;
// The one registry there is.
inline constexpr mach_port_t kIOMasterPortDefault = MACH_PORT_NULL;
// The calling process, as IOServiceOpen's owning task.
mach_port_t mach_task_self();

struct mach_timespec_t {
  unsigned int tv_sec;
  int tv_nsec;
};

inline constexpr IOReturn IOReturnCode(std::uint32_t code) {
  return static_cast<IOReturn>(code);
}

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = IOReturnCode(0xE00002BC);
inline constexpr IOReturn kIOReturnNoMemory = IOReturnCode(0xE00002BD);
inline constexpr IOReturn kIOReturnNoResources = IOReturnCode(0xE00002BE);
inline constexpr IOReturn kIOReturnNoDevice = IOReturnCode(0xE00002C0);
inline constexpr IOReturn kIOReturnNotPrivileged = IOReturnCode(0xE00002C1);
inline constexpr IOReturn kIOReturnBadArgument = IOReturnCode(0xE00002C2);
inline constexpr IOReturn kIOReturnUnsupported = IOReturnCode(0xE00002C7);
inline constexpr IOReturn kIOReturnIOError = IOReturnCode(0xE00002CA);
inline constexpr IOReturn kIOReturnNotOpen = IOReturnCode(0xE00002CD);
inline constexpr IOReturn kIOReturnBusy = IOReturnCode(0xE00002D5);
inline constexpr IOReturn kIOReturnTimeout = IOReturnCode(0xE00002D6);
inline constexpr IOReturn kIOReturnNotPermitted = IOReturnCode(0xE00002E2);
inline constexpr IOReturn kIOReturnNotFound = IOReturnCode(0xE00002F0);

inline constexpr char kIOServicePlane[] = "IOService";
inline constexpr char kIOMatchedNotification[] = "IOServiceMatched";
inline constexpr char kIOProviderClassKey[] = "IOProviderClass";

inline constexpr IOOptionBits kIORegistryIterateRecursively = 0x00000001;
inline constexpr IOOptionBits kIORegistryIterateParents = 0x00000002;

// ---------------------------------------------------------------------------------------------
// Finding services

// A matching dictionary for the services of a class: { "IOProviderClass" = name }.
CFMutableDictionaryRef IOServiceMatching(const char* name);
// Both consume one reference to the matching dictionary, as the platform's calls do.
// The first registered service that matches, or IO_OBJECT_NULL.
io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching);
// 0 and an iterator over the services that match now, or the registry's code.
kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching,
                                           io_iterator_t* existing);

// The next object (a new handle), or IO_OBJECT_NULL at the end.
io_object_t IOIteratorNext(io_iterator_t iterator);
// False once the registry has changed since the iterator was made or reset.
boolean_t IOIteratorIsValid(io_iterator_t iterator);
// Starts over with the services that match at this moment.
void IOIteratorReset(io_iterator_t iterator);

kern_return_t IOObjectRetain(io_object_t object);
kern_return_t IOObjectRelease(io_object_t object);

// ---------------------------------------------------------------------------------------------
// Properties

// The entry's own property (a new reference), or null. Options are not used.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef allocator, IOOptionBits options);
// The entry's own property, or with kIORegistryIterateRecursively | kIORegistryIterateParents
// that of its nearest ancestor in the plane that has it (a new reference), or null.
CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const char* plane,
                                          CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options);
// Sets a property; what it does is the entry's (for IOResources, a driver-load trigger).
kern_return_t IORegistryEntrySetCFProperty(io_registry_entry_t entry, CFStringRef propertyName,
                                           CFTypeRef property);

// Waits at most waitTime (null: as long as it takes) for the registry to settle: 0, or
// kIOReturnTimeout.
kern_return_t IOKitWaitQuiet(mach_port_t masterPort, mach_timespec_t* waitTime);

// ---------------------------------------------------------------------------------------------
// Connections

kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, std::uint32_t type,
                            io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);
// Calls a method of the driver's user client with a structure in and a structure out;
// *outputStructCnt is the output's room before and its length after the call.
kern_return_t IOConnectCallStructMethod(io_connect_t connection, std::uint32_t selector,
                                        const void* inputStruct, std::size_t inputStructCnt,
                                        void* outputStruct, std::size_t* outputStructCnt);

// ---------------------------------------------------------------------------------------------
// Matching notifications

struct IONotificationPort;
using IONotificationPortRef = IONotificationPort*;
using IOServiceMatchingCallback = void (*)(void* refcon, io_iterator_t iterator);

// A port, or null when the registry gives none.
IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort);
// Destroys the port, taking its run-loop source off the current thread's run loop.
void IONotificationPortDestroy(IONotificationPortRef notify);
// The port's source, owned by the port.
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
// Arms a notification of type kIOMatchedNotification and consumes one reference to the
// matching dictionary. On 0, *notification is an iterator over the services that match now,
// which the caller drains (usually by calling its callback once itself). The port's run-loop
// source delivers nothing later: every backend registers an attach's media before the attach
// call returns, so no caller waits for late ones.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort,
                                               const char* notificationType,
                                               CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void* refCon,
                                               io_iterator_t* notification);
