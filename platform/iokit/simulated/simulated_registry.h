// A registry that tests program: the disk-image driver present, absent or appearing when the
// load trigger is set; the answers of the trigger, the wait, the open and the attach call; media
// objects with properties and parents. It keeps what the caller did: the trigger, the wait, the
// open, the attach record and the serialized request the record points to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/iokit/registry_backend.h"

namespace iokit::simulated {

class SimulatedRegistry;

// A registry object whose class, properties and parents a test sets.
class Entry : public RegistryEntry {
 public:
  Entry(SimulatedRegistry& registry, std::string className);

  const std::string& className() const { return className_; }
  void set(const std::string& key, id value);
  void addParent(Ref<Entry> parent);
  // Parents hold their children's parents alive: a test that made a loop breaks it here.
  void removeParents() { parents_.clear(); }
  // How often the caller asked for one of the object's own properties.
  int reads(const std::string& key) const;

  std::uint64_t entryID() const override { return entryID_; }
  id property(const std::string& key) override;
  std::vector<Ref<RegistryEntry>> parents(const std::string& plane) override;
  IOReturn setProperty(const std::string& key, const id& value) override;
  IOReturn open(task_port_t owningTask, std::uint32_t type, Ref<UserClient>* client) override;

 private:
  SimulatedRegistry& registry_;
  std::string className_;
  std::uint64_t entryID_;
  std::map<std::string, id> properties_;
  std::vector<Ref<Entry>> parents_;
  std::map<std::string, int> reads_;
};

enum class Driver { Absent, Present, AppearsOnTrigger };

class SimulatedRegistry : public Registry {
 public:
  // The registry that ActiveRegistry() answers in programs that link iokit_simulated.
  static SimulatedRegistry& shared();

  // Back to the start: IOResources registered, no driver, no media, every call answering 0,
  // nothing captured.
  void reset();

  // A registered object of the class (media: "IOMedia"), last in the class's order.
  Ref<Entry> add(const std::string& className);
  // An object that is not registered itself, such as a media object's parent.
  Ref<Entry> make(const std::string& className);

  // What the registry does.
  Driver driver = Driver::Absent;
  bool resourcesRegistered = true;
  IOReturn resourcesLookupResult = kIOReturnSuccess;  // IOServiceGetMatchingServices("IOResources")
  bool resourcesIteratorStale = false;                // its iterator starts out not valid
  IOReturn triggerResult = kIOReturnSuccess;          // the load trigger on IOResources
  IOReturn waitResult = kIOReturnSuccess;             // IOKitWaitQuiet
  IOReturn openResult = kIOReturnSuccess;             // IOServiceOpen on the driver
  IOReturn callResult = kIOReturnSuccess;             // the attach call
  bool notificationPortAvailable_ = true;             // IONotificationPortCreate
  IOReturn notificationResult = kIOReturnSuccess;     // IOServiceAddMatchingNotification
  // Runs inside an attach call that answers 0, with the serialized request it received: where
  // a test publishes the media of the attach.
  std::function<void(SimulatedRegistry&, const WipedBytes& request)> onAttach;

  // What the caller did.
  struct Trigger {
    std::string key;
    id value;
  };
  std::vector<Trigger> triggers;
  std::vector<bool> waits;  // one per IOKitWaitQuiet; whether a time was given
  mach_timespec_t lastWaitTime{0, 0};
  int driverLookups = 0;  // matchingServices("IOHDIXController")
  struct Open {
    task_port_t task;
    std::uint32_t type;
  };
  std::vector<Open> opens;
  int closes = 0;
  struct Call {
    std::uint32_t selector;
    std::vector<std::uint8_t> record;  // the input structure as received
    std::size_t outputRoom;
    WipedBytes request;  // the bytes the record's address and length name
  };
  std::vector<Call> calls;

  // Registry
  IOReturn matchingServices(const std::string& className,
                            std::vector<Ref<RegistryEntry>>& services) override;
  std::uint64_t generation() override { return generation_; }
  IOReturn waitQuiet(const mach_timespec_t* waitTime) override;
  bool notificationPortAvailable() override { return notificationPortAvailable_; }
  IOReturn matchedNotification(const std::string& type, const std::string& className,
                               std::vector<Ref<RegistryEntry>>& matchedNow) override;

  // For the entries.
  std::uint64_t nextEntryID() { return ++lastEntryID_; }
  IOReturn trigger(const std::string& key, const id& value);
  IOReturn openDriver(task_port_t owningTask, std::uint32_t type, Ref<UserClient>* client);

 private:
  std::uint64_t lastEntryID_ = 0;
  std::uint64_t generation_ = 1;
  Ref<Entry> resources_;
  Ref<Entry> driver_;
  std::vector<Ref<Entry>> registered_;
};

}  // namespace iokit::simulated
