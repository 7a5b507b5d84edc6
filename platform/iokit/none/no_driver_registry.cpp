// A registry in which the disk-image driver never appears: vorn links it where no backend can
// take the driver's place. The load trigger is accepted and the wait ends at once, so an attach
// ends with kIOReturnNoDevice.
#include "platform/iokit/registry_backend.h"

namespace {

class Resources : public iokit::RegistryEntry {
 public:
  std::uint64_t entryID() const override { return 1; }
  id property(const std::string&) override { return nullptr; }
  std::vector<Ref<RegistryEntry>> parents(const std::string&) override { return {}; }
  IOReturn setProperty(const std::string&, const id&) override { return kIOReturnSuccess; }
};

class NoDriverRegistry : public iokit::Registry {
 public:
  IOReturn matchingServices(const std::string& className,
                            std::vector<Ref<iokit::RegistryEntry>>& services) override {
    if (className == "IOResources") services.push_back(resources_);
    return kIOReturnSuccess;
  }
  IOReturn waitQuiet(const mach_timespec_t*) override { return kIOReturnSuccess; }

 private:
  Ref<Resources> resources_ = std::make_shared<Resources>();
};

}  // namespace

iokit::Registry& iokit::ActiveRegistry() {
  static NoDriverRegistry registry;
  return registry;
}
