// The headers of C-style calls go together: one allocator type for all of them.
#include <type_traits>

#include "platform/cf_objects.h"
#include "platform/user_notification.h"

namespace {

// Compiling this file is the test: two definitions of the allocator type would not.
static_assert(std::is_same_v<decltype(kCFAllocatorDefault), const CFAllocatorRef>);
static_assert(std::is_invocable_v<decltype(&CFStringCreateWithCString),
                                  decltype(kCFAllocatorDefault), const char*, CFStringEncoding>);
static_assert(
    std::is_invocable_v<decltype(&CFUserNotificationCreate), decltype(kCFAllocatorDefault),
                        CFTimeInterval, CFOptionFlags, SInt32*, Ref<NSDictionary>>);

}  // namespace
