// Counts the calls of the global operator new in a benchmark binary that links
// allocation_count.cc (which replaces the operator).
#pragma once

#include <cstddef>

namespace fennick::benchsupport {

// Calls of operator new since the program started.
std::size_t AllocationCount();

}  // namespace fennick::benchsupport
