// What a test must know of the sanitizer its binary was built with.
#pragma once

// The sanitizers' runtimes make mlock and mlockall do nothing, so no memory shows as locked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizersIgnoreMlock = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizersIgnoreMlock = true;
#else
constexpr bool kSanitizersIgnoreMlock = false;
#endif
#else
constexpr bool kSanitizersIgnoreMlock = false;
#endif

// UndefinedBehaviorSanitizer, built here with AddressSanitizer, reads an object's memory through
// a pipe of its own to check its type: in a process out of descriptors every such check fails.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizersNeedDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizersNeedDescriptors = true;
#else
constexpr bool kSanitizersNeedDescriptors = false;
#endif
#else
constexpr bool kSanitizersNeedDescriptors = false;
#endif
