// The run loop of each thread, as a list of sources by mode. Nothing here serves them: the
// programs built on these calls never run a loop.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/cf_objects/boxes.h"

// A run loop is a list of pairs of source and mode name, one list for each thread that asks for
// it. Adding a source retains it once for its entry. Removing the entry, or destroying the list
// when its thread ends, releases it. Nothing locks the list, so calls on one loop must not overlap
// between threads.
struct cf::RunLoop {
  RunLoop() = default;
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop() {
    for (auto& [source, mode] : sources) CFRelease(source);
  }
  std::vector<std::pair<CFRunLoopSourceRef, std::string>> sources;
};

namespace {

// The name is copied, so an entry does not depend on the mode string staying alive. A mode without
// text counts as the empty name.
std::string ModeName(CFRunLoopMode mode) {
  const char* text = CFStringGetCStringPtr(mode, kCFStringEncodingUTF8);
  return text ? text : "";
}

}  // namespace

const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");

CFRunLoopRef CFRunLoopGetCurrent() {
  // The pointer returned is good only until the calling thread ends.
  thread_local cf::RunLoop runLoop;
  return &runLoop;
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex,
                                         const CFRunLoopSourceContext* context) {
  if (context == nullptr) return nullptr;
  return new cf::RunLoopSource(cf::kRunLoopSourceType, *context);
}

void CFRunLoopAddSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (runLoop == nullptr || source == nullptr || CFRunLoopContainsSource(runLoop, source, mode))
    return;
  CFRetain(source);
  runLoop->sources.emplace_back(source, ModeName(mode));
}

void CFRunLoopRemoveSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (runLoop == nullptr || source == nullptr) return;
  std::string name = ModeName(mode);
  auto found = std::find_if(
      runLoop->sources.begin(), runLoop->sources.end(),
      [&](const auto& entry) { return entry.first == source && entry.second == name; });
  if (found == runLoop->sources.end()) return;
  runLoop->sources.erase(found);
  CFRelease(source);
}

Boolean CFRunLoopContainsSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source,
                                CFRunLoopMode mode) {
  if (runLoop == nullptr || source == nullptr) return false;
  std::string name = ModeName(mode);
  return std::any_of(runLoop->sources.begin(), runLoop->sources.end(), [&](const auto& entry) {
    return entry.first == source && entry.second == name;
  });
}
