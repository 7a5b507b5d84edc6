/*
 * Plays the I/O Kit registry in memory: lookups, the load trigger, waits, opens and the attach
 * call get answers from public fields that a test sets, and what the caller did is recorded for
 * the test to read. IOResources and driver entries pass triggers and opens on to the
 * SimulatedRegistry that made them. A successful open yields a client that writes its calls back
 * into that same registry. Calls are recorded before their configured result is returned, so
 * refused ones show up too. The registry must outlive its entries and clients, which hold plain
 * references to it.
 */
#include "platform/iokit/simulated/simulated_registry.h"
#include "platform/iokit/disk_image_driver.h"

#include <algorithm>
#include <cstring>

namespace iokit::simulated {

namespace {

// Goes from byte 7 down to byte 0, so the result doesn't depend on the host's byte order: bytes 00
// 02 followed by six zeros give 0x200, 512. The caller must have eight readable bytes.
std::uint64_t ReadLittleEndian64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The driver's user client: keeps what each call brought.
class Client : public UserClient {
 public:
  explicit Client(SimulatedRegistry& registry) : registry_(registry) {}

  IOReturn callStructMethod(std::uint32_t selector, const void* input, std::size_t inputSize,
                            void* output, std::size_t* outputSize) override {
    // The output room is taken here because *outputSize may be overwritten below.
    SimulatedRegistry::Call call{selector, {}, *outputSize, {}};
    const auto* bytes = static_cast<const std::uint8_t*>(input);
    if (bytes != nullptr) call.record.assign(bytes, bytes + inputSize);
    // A shorter record is still kept as received, but no address is read from it.
    if (bytes != nullptr && inputSize >= 24) {
      auto address =
          static_cast<std::uintptr_t>(ReadLittleEndian64(bytes + kAttachRecordAddressOffset));
      // A length above 1 << 26 (67,108,864 bytes) or a zero address leaves the captured request
      // empty; the call still goes on to its configured result.
      auto length = static_cast<std::size_t>(ReadLittleEndian64(bytes + kAttachRecordLengthOffset));
      // The request lies in this process: the record's address is a pointer here.
      if (address != 0 && length <= (std::size_t{1} << 26)) {
        const auto* request = reinterpret_cast<const std::uint8_t*>(address);
        call.request.assign(request, request + length);
      }
    }
    // The output is zeroed and sized even when callResult is a failure; a smaller buffer stays
    // untouched.
    if (output != nullptr && *outputSize >= kAttachOutputSize) {
      std::memset(output, 0, kAttachOutputSize);
      *outputSize = kAttachOutputSize;
    }
    // Stored before the callback runs, so that calls.back() below is this call.
    registry_.calls.push_back(std::move(call));
    // Copied first: a callback that changes callResult affects later calls, not this one.
    IOReturn code = registry_.callResult;
    if (code == kIOReturnSuccess && registry_.onAttach)
      registry_.onAttach(registry_, registry_.calls.back().request);
    return code;
  }

  IOReturn close() override {
    ++registry_.closes;
    return kIOReturnSuccess;
  }

 private:
  SimulatedRegistry& registry_;
};

}  // namespace

Entry::Entry(SimulatedRegistry& registry, std::string className)
    : registry_(registry), className_(std::move(className)), entryID_(registry.nextEntryID()) {}

void Entry::set(const std::string& key, id value) {
  properties_[key] = std::move(value);
}

void Entry::addParent(Ref<Entry> parent) {
  parents_.push_back(std::move(parent));
}

// Looks up with find, so asking about an unread key adds no counter.
int Entry::reads(const std::string& key) const {
  auto found = reads_.find(key);
  return found == reads_.end() ? 0 : found->second;
}

id Entry::property(const std::string& key) {
  // Counted before the lookup, so a read of a missing property counts as well.
  ++reads_[key];
  auto found = properties_.find(key);
  return found == properties_.end() ? nullptr : found->second;
}

std::vector<Ref<RegistryEntry>> Entry::parents(const std::string& plane) {
  if (plane != kIOServicePlane) return {};
  return {parents_.begin(), parents_.end()};
}

// On an IOResources entry the value goes to trigger() and is not stored among the properties;
// set() stores it there without triggering.
IOReturn Entry::setProperty(const std::string& key, const id& value) {
  if (className_ == "IOResources") return registry_.trigger(key, value);
  properties_[key] = value;
  return kIOReturnSuccess;
}

// Only the class name is checked here: the driver's entry can be opened whatever the registry's
// driver state is.
IOReturn Entry::open(task_port_t owningTask, std::uint32_t type, Ref<UserClient>* client) {
  if (className_ != kDiskImageDriverClass) return kIOReturnUnsupported;
  return registry_.openDriver(owningTask, type, client);
}

SimulatedRegistry& SimulatedRegistry::shared() {
  static SimulatedRegistry registry;
  // Runs reset() once, on first use. Without it resources_ and driver_ would still be null when a
  // lookup hands them out.
  static bool started = (registry.reset(), true);
  (void)started;
  return registry;
}

void SimulatedRegistry::reset() {
  driver = Driver::Absent;
  resourcesRegistered = true;
  resourcesLookupResult = kIOReturnSuccess;
  resourcesIteratorStale = false;
  triggerResult = kIOReturnSuccess;
  waitResult = kIOReturnSuccess;
  openResult = kIOReturnSuccess;
  callResult = kIOReturnSuccess;
  notificationPortAvailable_ = true;
  notificationResult = kIOReturnSuccess;
  onAttach = nullptr;
  triggers.clear();
  waits.clear();
  lastWaitTime = {0, 0};
  driverLookups = 0;
  opens.clear();
  closes = 0;
  calls.clear();
  registered_.clear();
  // New objects, so properties and read counts from before the reset are gone.
  resources_ = make("IOResources");
  driver_ = make(kDiskImageDriverClass);
  // The generation and the entry IDs carry on across a reset, so an old value is not met again.
  ++generation_;
}

Ref<Entry> SimulatedRegistry::make(const std::string& className) {
  return std::make_shared<Entry>(*this, className);
}

Ref<Entry> SimulatedRegistry::add(const std::string& className) {
  Ref<Entry> entry = make(className);
  registered_.push_back(entry);
  ++generation_;
  return entry;
}

IOReturn SimulatedRegistry::matchingServices(const std::string& className,
                                             std::vector<Ref<RegistryEntry>>& services) {
  // IOResources and the driver class are answered before registered_ is searched, so entries added
  // under those names are not found. Matches are appended to what services already holds.
  if (className == "IOResources") {
    if (resourcesLookupResult != kIOReturnSuccess) return resourcesLookupResult;
    if (resourcesRegistered) services.push_back(resources_);
    // An iterator made now is out of date at once, as after a registration in between.
    if (resourcesIteratorStale) {
      // Works for one lookup; the next one leaves the generation alone.
      resourcesIteratorStale = false;
      ++generation_;
    }
    return kIOReturnSuccess;
  }
  if (className == kDiskImageDriverClass) {
    // Lookups that find no driver count too, and still answer success.
    ++driverLookups;
    if (driver == Driver::Present) services.push_back(driver_);
    return kIOReturnSuccess;
  }
  for (const auto& entry : registered_) {
    if (entry->className() == className) services.push_back(entry);
  }
  return kIOReturnSuccess;
}

IOReturn SimulatedRegistry::waitQuiet(const mach_timespec_t* waitTime) {
  waits.push_back(waitTime != nullptr);
  // Without a time, lastWaitTime keeps its earlier value.
  if (waitTime != nullptr) lastWaitTime = *waitTime;
  return waitResult;
}

IOReturn SimulatedRegistry::matchedNotification(const std::string& type,
                                                const std::string& className,
                                                std::vector<Ref<RegistryEntry>>& matchedNow) {
  // A failure leaves matchedNow as it was.
  if (notificationResult != kIOReturnSuccess) return notificationResult;
  return Registry::matchedNotification(type, className, matchedNow);
}

IOReturn SimulatedRegistry::trigger(const std::string& key, const id& value) {
  triggers.push_back(Trigger{key, value});
  if (triggerResult != kIOReturnSuccess) return triggerResult;
  auto flag = As<NSNumber>(value);
  // The driver appears only for a boolean true under the load trigger's key; other keys and values
  // are recorded and answered with success, without effect.
  if (key == kDiskImageDriverLoadTrigger && flag && flag->isBoolean() && flag->boolValue() &&
      driver == Driver::AppearsOnTrigger) {
    driver = Driver::Present;
    ++generation_;
  }
  return kIOReturnSuccess;
}

IOReturn SimulatedRegistry::openDriver(task_port_t owningTask, std::uint32_t type,
                                       Ref<UserClient>* client) {
  // Recorded before the result is checked; a refused open leaves *client unset.
  opens.push_back(Open{owningTask, type});
  if (openResult != kIOReturnSuccess) return openResult;
  *client = std::make_shared<Client>(*this);
  return kIOReturnSuccess;
}

}  // namespace iokit::simulated

iokit::Registry& iokit::ActiveRegistry() {
  return iokit::simulated::SimulatedRegistry::shared();
}
