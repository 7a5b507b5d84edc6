// The registry on Linux. The kernel's loop driver takes the disk-image driver's place:
// IOHDIXController is there while /dev/loop-control exists, its user client attaches images to
// loop devices, and the IOMedia objects are the block devices of /sys/class/block.
#include <sys/sysmacros.h>

#include <climits>
#include <map>
#include <optional>

#include "platform/iokit/disk_image_driver.h"
#include "platform/iokit/linux/attach_image.h"
#include "platform/iokit/linux/block_media.h"
#include "platform/iokit/linux/loop_device.h"
#include "platform/iokit/registry_backend.h"

namespace {

using iokit::RegistryEntry;
using iokit::UserClient;

// Entry identifiers: a kind in the high bits, a device number below for media and attaches.
enum class Kind : std::uint64_t { Resources = 1, Controller = 2, Media = 3, Attach = 4 };

std::uint64_t EntryID(Kind kind, dev_t devno = 0) {
  return (static_cast<std::uint64_t>(kind) << 40) |
         (static_cast<std::uint64_t>(major(devno)) << 20) | (minor(devno) & 0xfffff);
}

IOReturn ErrnoCode(int rc) {
  switch (rc) {
    case 0: return kIOReturnSuccess;
    case -EACCES:
    case -EPERM: return kIOReturnNotPrivileged;
    case -ENOENT:
    case -ENODEV:
    case -ENXIO: return kIOReturnNoDevice;
    default: return kIOReturnError;
  }
}

class Resources : public RegistryEntry {
 public:
  std::uint64_t entryID() const override { return EntryID(Kind::Resources); }
  id property(const std::string&) override { return nullptr; }
  std::vector<Ref<RegistryEntry>> parents(const std::string&) override { return {}; }
  IOReturn setProperty(const std::string& key, const id& value) override {
    if (key != kDiskImageDriverLoadTrigger) return kIOReturnUnsupported;
    auto flag = As<NSNumber>(value);
    if (!flag || !flag->isBoolean() || !flag->boolValue()) return kIOReturnBadArgument;
    return loopdev_load_driver() == 0 ? kIOReturnSuccess : kIOReturnError;
  }
};

// A connection to the driver: /dev/loop-control, open for as long as the connection.
class LoopClient : public UserClient {
 public:
  explicit LoopClient(const LoopContext& cxt) : cxt_(cxt) {}
  ~LoopClient() override { loopdev_deinit(&cxt_); }

  IOReturn callStructMethod(std::uint32_t selector, const void* input, std::size_t inputSize,
                            void* output, std::size_t* outputSize) override {
    if (selector != kAttachSelector) return kIOReturnUnsupported;
    return loopdev_attach_call(&cxt_, input, inputSize, output, outputSize);
  }
  IOReturn close() override {
    loopdev_deinit(&cxt_);
    return kIOReturnSuccess;
  }

 private:
  LoopContext cxt_;
};

class Controller : public RegistryEntry {
 public:
  std::uint64_t entryID() const override { return EntryID(Kind::Controller); }
  id property(const std::string&) override { return nullptr; }
  std::vector<Ref<RegistryEntry>> parents(const std::string&) override { return {}; }
  IOReturn open(task_port_t, std::uint32_t type, Ref<UserClient>* client) override {
    if (type != 0) return kIOReturnBadArgument;
    LoopContext cxt;
    loopdev_init(&cxt);
    if (int rc = loopdev_open_control(&cxt); rc < 0) return ErrnoCode(rc);
    *client = std::make_shared<LoopClient>(cxt);
    return kIOReturnSuccess;
  }
};

// The attach a loop disk came from. It carries the attach's identifier, read back from the
// loop device when first asked, so that any process sees it and a device that was detached and
// attached again carries the new attach's identifier or none.
class AttachEntry : public RegistryEntry {
 public:
  AttachEntry(std::string disk, dev_t devno) : disk_(std::move(disk)), devno_(devno) {}
  std::uint64_t entryID() const override { return EntryID(Kind::Attach, devno_); }
  id property(const std::string& key) override {
    if (key != kRequestUniqueIdentifierKey) return nullptr;
    if (!identifier_) {
      std::string text;
      identifier_ =
          blockmedia_attach_identifier(disk_, &text) == 0 ? NSString::string(text) : nullptr;
    }
    return *identifier_;
  }
  std::vector<Ref<RegistryEntry>> parents(const std::string&) override { return {}; }

 private:
  std::string disk_;
  dev_t devno_;
  std::optional<Ref<NSString>> identifier_;
};

class MediaEntry : public RegistryEntry {
 public:
  explicit MediaEntry(BlockMedia media) : media_(std::move(media)) {}
  std::uint64_t entryID() const override { return EntryID(Kind::Media, media_.devno); }
  id property(const std::string& key) override {
    if (key == "BSD Name") return NSString::string(media_.name);
    if (key == "Content") {
      // Probed only when asked, so that only the media a caller looks at are read.
      if (!content_) {
        std::string hint;
        content_ = blockmedia_content(media_, &hint) == 0 ? NSString::string(hint) : nullptr;
      }
      return *content_;
    }
    return nullptr;
  }
  std::vector<Ref<RegistryEntry>> parents(const std::string& plane) override {
    if (plane != kIOServicePlane || !parent_) return {};
    return {parent_};
  }
  void setParent(Ref<RegistryEntry> parent) { parent_ = std::move(parent); }
  const BlockMedia& media() const { return media_; }

 private:
  BlockMedia media_;
  Ref<RegistryEntry> parent_;
  std::optional<Ref<NSString>> content_;
};

class LinuxRegistry : public iokit::Registry {
 public:
  IOReturn matchingServices(const std::string& className,
                            std::vector<Ref<RegistryEntry>>& services) override {
    if (className == "IOResources") {
      services.push_back(resources_);
    } else if (className == kDiskImageDriverClass) {
      if (loopdev_driver_present()) services.push_back(controller_);
    } else if (className == "IOMedia") {
      return Media(services);
    }
    return kIOReturnSuccess;
  }

  IOReturn waitQuiet(const mach_timespec_t* waitTime) override {
    long long ms = INT_MAX;
    if (waitTime != nullptr) {
      ms = static_cast<long long>(waitTime->tv_sec) * 1000 +
           (waitTime->tv_nsec > 0 ? waitTime->tv_nsec / 1000000 : 0);
      if (ms > INT_MAX) ms = INT_MAX;
    }
    return loopdev_wait_for_driver(static_cast<int>(ms)) == 0 ? kIOReturnSuccess : kIOReturnTimeout;
  }

 private:
  // A fresh look at sysfs: a partition's parent is its disk, a loop disk's its attach.
  static IOReturn Media(std::vector<Ref<RegistryEntry>>& services) {
    std::vector<BlockMedia> media;
    if (blockmedia_list(&media) < 0) return kIOReturnNotFound;
    std::map<std::string, Ref<MediaEntry>> byName;
    for (BlockMedia& m : media) {
      auto entry = std::make_shared<MediaEntry>(std::move(m));
      byName[entry->media().name] = entry;
      services.push_back(entry);
    }
    for (auto& [name, entry] : byName) {
      const BlockMedia& m = entry->media();
      if (m.partition > 0) {
        auto disk = byName.find(m.disk);
        if (disk != byName.end()) entry->setParent(disk->second);
      } else if (m.loopDisk) {
        entry->setParent(std::make_shared<AttachEntry>(m.name, m.devno));
      }
    }
    return kIOReturnSuccess;
  }

  Ref<Resources> resources_ = std::make_shared<Resources>();
  Ref<Controller> controller_ = std::make_shared<Controller>();
};

}  // namespace

iokit::Registry& iokit::ActiveRegistry() {
  static LinuxRegistry registry;
  return registry;
}
