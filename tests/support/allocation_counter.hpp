#pragma once

namespace vorne::testing {

// Number of global operator new calls so far in this process. Only
// executables that link allocation_counter.cpp count: it replaces the global
// allocation functions, so it goes into test executables of its own.
long allocation_count();

}  // namespace vorne::testing
