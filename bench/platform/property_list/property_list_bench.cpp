// Throughput of the XML property-list writer (and, for reference, the reader) on a property list
// of about 1 MiB: strings that need escaping, data, integers, booleans and nested dictionaries.
// plistlib_bench.py beside this file writes the same list with Python's plistlib.
//
// The heap is counted while the writer runs: "peak_heap/output" is the most the writer held at
// once, over the size of what it wrote.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/foundation.h"
#include "platform/property_list.h"

// ---------------------------------------------------------------------------------------------
// Heap accounting for this binary: every operator new and delete.

namespace {

// Both counters are constant-initialised, so they are ready before any static constructor in the
// program can allocate.
std::atomic<std::size_t> heapInUse{0};
std::atomic<std::size_t> heapPeak{0};

void* Allocate(std::size_t size) {
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // Counts the block's usable size, which can exceed the request. Release subtracts the same
  // measure, so the total balances without storing sizes. The atomic += yields the new total,
  // including this block.
  std::size_t now = heapInUse += malloc_usable_size(p);
  std::size_t peak = heapPeak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop retries only while this total is still higher.
  // With now at 900 and peak at 800, another thread may store 950 first; peak then reads 950 and
  // the loop ends, keeping the larger value.
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  // The size has to be read before free, after which the block may no longer be examined.
  heapInUse -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

// Replaces the global operator for the whole binary, so allocations by the library and the
// benchmark framework count too. The forms of new and delete here must stay paired through
// Allocate and Release, or the total drifts.
void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
// The size passed in is ignored: it is the requested one, while the counter holds usable sizes.
void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
}

namespace {

constexpr int kItems = 880;  // about 1 MiB of XML; ITEMS in plistlib_bench.py

Ref<NSString> Text(const std::string& text) {
  return NSString::string(text);
}

// Builds the list from the index alone, with no randomness, so every run and both benchmarks work
// on equal content.
Ref<NSMutableDictionary> MakeList() {
  char text[256];
  auto root = NSMutableDictionary::dictionary();
  for (int i = 0; i < kItems; ++i) {
    auto item = NSMutableDictionary::dictionary();
    std::snprintf(text, sizeof text, "Tom & Jerry <episode %d> \"special\"\r\nsecond line", i);
    item->setObject(Text(text), "title");
    std::snprintf(text, sizeof text,
                  "Caf\xC3\xA9 & cr\xC3\xA8me <b>br\xC3\xBBl\xC3\xA9"
                  "e</b> \xE2\x80\x94 %d > %d, tabs\tand "
                  "text that needs no escaping at all, for a while longer",
                  i, i - 1);
    item->setObject(Text(text), "notes");
    WipedBytes payload(160);
    for (std::size_t j = 0; j < payload.size(); ++j) {
      // The mask keeps each value in one byte: item 1, byte 2 gives 31 + 34 = 65, and larger sums
      // wrap at 256.
      payload[j] = static_cast<std::uint8_t>((i * 31 + static_cast<int>(j) * 17) & 0xFF);
    }
    item->setObject(std::make_shared<NSData>(std::move(payload)), "payload");
    // Widened to 64 bits before the arithmetic, since 1 << 40 does not fit an int. Every id is
    // negative, from -1099511627776 for item 0 upwards in steps of 7919.
    item->setObject(NSNumber::numberWithLongLong(std::int64_t{i} * 7919 - (std::int64_t{1} << 40)),
                    "id");
    // Item 0 holds the largest signed 64-bit value, so the 19-digit extreme is written as well.
    item->setObject(NSNumber::numberWithLongLong(INT64_MAX - i), "size");
    item->setObject(NSNumber::numberWithBool(i % 3 == 0), "enabled");
    std::snprintf(text, sizeof text, "tag-%d", i % 7);
    // Copied out because the next snprintf reuses the same buffer.
    std::string tag = text;
    std::snprintf(text, sizeof text, "<%d>", i);
    item->setObject(NSArray::arrayWithObjects({Text(tag), Text("shared & common"), Text(text)}),
                    "tags");
    auto nested = NSMutableDictionary::dictionary();
    nested->setObject(NSNumber::numberWithLongLong(i % 5), "depth");
    nested->setObject(NSNumber::numberWithBool(i % 2 == 1), "flag");
    nested->setObject(NSNumber::numberWithLongLong(-i), "ratio-ish");
    auto meta = NSMutableDictionary::dictionary();
    meta->setObject(NSNumber::numberWithLongLong(1700000000 + i), "created");
    std::snprintf(text, sizeof text, "user <%d@example.com>", i);
    meta->setObject(Text(text), "owner");
    meta->setObject(nested, "nested");
    item->setObject(meta, "meta");
    // Zero padding gives every key the same width, item-00000 to item-00879, and the index keeps
    // them unique.
    std::snprintf(text, sizeof text, "item-%05d", i);
    root->setObject(item, std::string_view(text));
  }
  return root;
}

void BM_WriteXML(benchmark::State& state) {
  Ref<NSMutableDictionary> list = MakeList();
  WipedBytes out;
  std::string error;
  std::size_t peak = 0;
  for (auto _ : state) {
    // Each write starts from an empty output, as the attach request's does.
    WipedBytes().swap(out);
    // The list and whatever else is already allocated form the baseline. Restarting the peak from
    // it makes the difference below what this write alone added.
    std::size_t before = heapInUse.load();
    heapPeak.store(before);
    if (!PropertyListWriteXML(*list, out, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    // Keeps the highest peak of all iterations, not the last one.
    peak = std::max(peak, heapPeak.load() - before);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Each iteration writes the same list, so the last output's size stands for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["output_bytes"] = static_cast<double>(out.size());
  // Writing 1,000,000 bytes with a peak of 1,500,000 above the baseline would show 1.5.
  state.counters["peak_heap/output"] = static_cast<double>(peak) / static_cast<double>(out.size());
}
BENCHMARK(BM_WriteXML)->Unit(benchmark::kMicrosecond);

void BM_ReadXML(benchmark::State& state) {
  Ref<NSMutableDictionary> list = MakeList();
  WipedBytes xml;
  std::string error;
  // The input is written once, outside the loop, so only reading is timed.
  if (!PropertyListWriteXML(*list, xml, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    // The result lives for one iteration, so releasing the objects read is part of the measured
    // time.
    id read = PropertyListReadXML(xml.data(), xml.size(), &error);
    if (!read) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(read.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ReadXML)->Unit(benchmark::kMicrosecond);

}  // namespace
