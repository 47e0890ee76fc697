#pragma once

#include <cstddef>
#include <new>

// The C library's heap, as a launcher that stays open beside the game needs
// it: memory that a job used goes back to the system when the job ends.
namespace vorn::platform {

// Keeps the heap to a few arenas. Threads that come and go (jobs, decoder
// threads) otherwise each get one, and what they free stays in it. Called
// once at start-up, before any other thread runs.
void limit_heap_arenas();

// Gives the heap's free memory back to the system; called when a job ends.
void release_free_memory();

// Memory for the few large blocks the window makes at start-up and lets go of
// soon after (decoded pictures, the font atlas's pixels). Every first touch of
// a page costs a fault, and on a virtual machine a fault costs as much as
// copying the page many times over: where the system has them, blocks of
// LARGE_BLOCK_BYTES and more are mapped in huge pages, one fault for 2 MiB.
// Smaller blocks come from the heap. allocate_large gives null when there is
// no memory; free_large takes blocks of either kind, and any block of the
// heap, so that the GUI toolkit's allocation hooks can be switched to them
// while it holds blocks of the heap.
inline constexpr std::size_t LARGE_BLOCK_BYTES = std::size_t{1} << 20;
void* allocate_large(std::size_t bytes);
void free_large(void* block);

// Gives back the pages wholly inside [data, data + bytes), a part of the
// executable that is only read (the built-in pictures and font, used once at
// start-up), so that they do not stay resident beside the game; touched
// again, they are read from the file anew.
void release_read_only_pages(const void* data, std::size_t bytes);

// allocate_large as a standard allocator, for the buffers of decoded pictures.
template <typename T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <typename U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void* block = allocate_large(n * sizeof(T));
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) noexcept { free_large(block); }
    template <typename U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace vorn::platform
