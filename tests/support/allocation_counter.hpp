#pragma once

namespace vorne::testing {

// Number of global operator new calls so far in this process. Only
// executables that link the vorne_allocation_counter target count: it
// replaces the global allocation functions, so it goes into test executables
// of its own.
long allocation_count();

// Heap bytes allocated through operator new and not yet freed, as the C
// library sizes the blocks (malloc_usable_size), so a block's growth counts
// even where the requested size does not change.
long long live_bytes();

}  // namespace vorne::testing
