// The operator new calls of the whole process so far, counted by
// alloc_count.cc where the binary links it (not under a sanitizer, whose
// runtime has its own operator new); 0 where it does not.
#pragma once

#include <cstdint>

namespace bench {

[[gnu::weak]] uint64_t Allocations();
inline uint64_t AllocationsIfCounted() { return Allocations ? Allocations() : 0; }

}  // namespace bench
