// The reader's parser memory as tests see it. Every block the XML parser frees is wiped first, and
// the observer set here, if any, is shown the block after its wipe and before it goes back to the
// heap: a test can tell that the parser's buffers (which held the document's keys) all pass
// through the wiping allocator and leave nothing behind.
#pragma once

#include <cstddef>

using ParserFreeObserver = void (*)(const unsigned char* block, std::size_t size);

// Null stops the observing. For tests only; not for use while another thread reads a list.
void SetParserFreeObserver(ParserFreeObserver observer);
