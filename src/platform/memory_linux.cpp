#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace vorn::platform {
namespace {

// The job's thread, the reader's decoder threads and the HTTP client's
// thread allocate at the same time rarely enough that a few arenas serve
// them; glibc's default is eight for every core.
constexpr int HEAP_ARENAS = 4;

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

std::size_t mapped_size(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }

// A mapping of mapped_size(bytes) that starts on a huge page's boundary, so
// that the system can back all of it with huge pages.
void* map_large(std::size_t bytes) {
    // No size so near the end of the address space that rounding it up wraps.
    if (bytes > SIZE_MAX - 2 * HUGE_PAGE) return nullptr;
    const std::size_t size = mapped_size(bytes);
    void* mapped = mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (aligned > start) munmap(mapped, aligned - start);
    if (const std::uintptr_t end = start + size + HUGE_PAGE; end > aligned + size)
        munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    // Refused where huge pages are off: the block is then one of small pages.
    (void)madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

// The mapped blocks that free_large must unmap, with the size each was asked for.
struct MappedBlocks {
    std::mutex mutex;
    std::unordered_map<void*, std::size_t> sizes;
    std::atomic<std::size_t> count{0};
};

MappedBlocks& mapped_blocks() {
    static MappedBlocks* blocks = new MappedBlocks;  // outlives every static that frees into it
    return *blocks;
}

}  // namespace

void limit_heap_arenas() { mallopt(M_ARENA_MAX, HEAP_ARENAS); }

void release_free_memory() { malloc_trim(0); }

void release_read_only_pages(const void* data, std::size_t bytes) {
    const long page_size = sysconf(_SC_PAGESIZE);
    if (data == nullptr || page_size <= 0) return;
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + bytes) / page * page;
    // A file's pages that were never written are dropped, not lost.
    if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

void* allocate_large(std::size_t bytes) {
    if (bytes < LARGE_BLOCK_BYTES) return std::malloc(bytes == 0 ? 1 : bytes);
    void* block = map_large(bytes);
    if (block == nullptr) return nullptr;
    MappedBlocks& blocks = mapped_blocks();
    try {
        std::lock_guard lock(blocks.mutex);
        blocks.sizes.emplace(block, bytes);
        ++blocks.count;
    } catch (const std::bad_alloc&) {
        munmap(block, mapped_size(bytes));
        return nullptr;
    }
    return block;
}

void free_large(void* block) {
    if (block == nullptr) return;
    MappedBlocks& blocks = mapped_blocks();
    // Nearly always none is mapped: the toolkit's many small blocks skip the lock.
    if (blocks.count.load() != 0) {
        std::lock_guard lock(blocks.mutex);
        if (auto found = blocks.sizes.find(block); found != blocks.sizes.end()) {
            munmap(block, mapped_size(found->second));
            blocks.sizes.erase(found);
            --blocks.count;
            return;
        }
    }
    std::free(block);
}

}  // namespace vorn::platform
