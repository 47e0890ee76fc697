#include "platform/memory.h"

#include <malloc.h>

#include <cstdlib>

namespace vorn::platform {

// The Windows heap keeps no arena per thread.
void limit_heap_arenas() {}

void release_free_memory() { _heapmin(); }

// The heap's blocks: large pages need a privilege that players do not hold.
void* allocate_large(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void free_large(void* block) { std::free(block); }

// The working set is the system's to trim.
void release_read_only_pages(const void*, std::size_t) {}

}  // namespace vorn::platform
