#include "platform/memory.h"

#include <malloc.h>

namespace vorn::platform {
namespace {

// The job's thread, the reader's decoder threads and the HTTP client's
// thread allocate at the same time rarely enough that a few arenas serve
// them; glibc's default is eight for every core.
constexpr int HEAP_ARENAS = 4;

}  // namespace

void limit_heap_arenas() { mallopt(M_ARENA_MAX, HEAP_ARENAS); }

void release_free_memory() { malloc_trim(0); }

}  // namespace vorn::platform
