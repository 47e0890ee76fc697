#pragma once

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Tells whether a file is a program this system can run, from its first
// bytes, before it is put in place of the running launcher.
namespace vorn {

enum class ExecutableFormat {
    Elf,  // Linux and the other Unix systems
    Pe,   // Windows
};

// The kind of program file one system runs: its format, the machine number
// the format gives the processor, and its word size and byte order.
struct ExecutableTarget {
    ExecutableFormat format = ExecutableFormat::Elf;
    std::uint16_t machine = 0;
    bool is_64_bit = true;
    bool little_endian = true;

    bool operator==(const ExecutableTarget&) const = default;
};

// Machine numbers of the two formats for the processors a launcher is built for.
inline constexpr std::uint16_t ELF_MACHINE_X86 = 3;
inline constexpr std::uint16_t ELF_MACHINE_ARM = 40;
inline constexpr std::uint16_t ELF_MACHINE_X86_64 = 62;
inline constexpr std::uint16_t ELF_MACHINE_AARCH64 = 183;
inline constexpr std::uint16_t ELF_MACHINE_RISCV = 243;
inline constexpr std::uint16_t PE_MACHINE_I386 = 0x014C;
inline constexpr std::uint16_t PE_MACHINE_AMD64 = 0x8664;
inline constexpr std::uint16_t PE_MACHINE_ARM64 = 0xAA64;

// How much of the start of a file `check_executable_header` may need: a PE
// file's header lies wherever its first 64 bytes point, and one beyond this
// is refused.
inline constexpr std::size_t EXECUTABLE_HEADER_BYTES = 64 * 1024;

// What this build itself is, so an update is held to the same processor,
// word size and byte order.
ExecutableTarget running_executable_target();

// Succeeds when a file of `file_size` bytes that starts with `head` (at least
// its first EXECUTABLE_HEADER_BYTES, or the whole file when it is shorter)
// is a program for `target`; otherwise the error says what it is instead.
Result<void> check_executable_header(std::string_view head, std::uint64_t file_size, const ExecutableTarget& target);

}  // namespace vorn
