#include "platform/memory.h"

#include <malloc.h>

namespace vorn::platform {

// The Windows heap keeps no arena per thread.
void limit_heap_arenas() {}

void release_free_memory() { _heapmin(); }

}  // namespace vorn::platform
