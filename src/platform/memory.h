#pragma once

// The C library's heap, as a launcher that stays open beside the game needs
// it: memory that a job used goes back to the system when the job ends.
namespace vorn::platform {

// Keeps the heap to a few arenas. Threads that come and go (jobs, decoder
// threads) otherwise each get one, and what they free stays in it. Called
// once at start-up, before any other thread runs.
void limit_heap_arenas();

// Gives the heap's free memory back to the system; called when a job ends.
void release_free_memory();

}  // namespace vorn::platform
