/*
 * Decides from the first bytes of a file, and its total size, whether it is a program the given
 * target can run, and says what it is instead when it is not. check_executable_header first tests
 * the file's opening bytes against the target's format, then hands over to check_elf or check_pe.
 * These read fixed header fields in order, and each read comes only after a size check that covers
 * it. running_executable_target fills the target from compile-time macros, so a build for a
 * processor without a known machine number fails to compile. A refusal names the first mismatch
 * found, so the order of the checks decides which message a file gets.
 */
#include "core/executable_image.h"

#include <algorithm>

namespace vorn {
namespace {

constexpr std::string_view ELF_MAGIC = "\x7F" "ELF";
constexpr std::string_view PE_SIGNATURE{"PE\0\0", 4};
constexpr std::string_view DOS_MAGIC = "MZ";
constexpr std::string_view SCRIPT_MAGIC = "#!";

constexpr std::size_t ELF_HEADER_32 = 52;
constexpr std::size_t ELF_HEADER_64 = 64;
constexpr std::size_t ELF_PROGRAM_HEADER_32 = 32;
constexpr std::size_t ELF_PROGRAM_HEADER_64 = 56;
constexpr unsigned char ELF_CLASS_32 = 1;
constexpr unsigned char ELF_CLASS_64 = 2;
constexpr unsigned char ELF_DATA_LSB = 1;
constexpr unsigned char ELF_DATA_MSB = 2;
constexpr unsigned char ELF_VERSION_CURRENT = 1;
constexpr std::uint16_t ELF_TYPE_EXEC = 2;
constexpr std::uint16_t ELF_TYPE_DYN = 3;

constexpr std::size_t DOS_HEADER = 64;
constexpr std::size_t DOS_PE_OFFSET_AT = 0x3C;
constexpr std::size_t COFF_HEADER = 20;
constexpr std::uint16_t PE_OPTIONAL_32 = 0x10B;
constexpr std::uint16_t PE_OPTIONAL_64 = 0x20B;
constexpr std::uint16_t PE_FLAG_EXECUTABLE = 0x0002;
constexpr std::uint16_t PE_FLAG_DLL = 0x2000;

// Reads an unsigned number of `width` bytes (at most 8) starting at `at`, with no bounds check:
// callers must already have checked that at + width fits in `bytes`. The loop always shifts in the
// most significant byte first, so for little-endian it walks backwards. Bytes 34 12 read as width
// 2 give 0x1234 little-endian and 0x3412 big-endian.
std::uint64_t read_uint(std::string_view bytes, std::size_t at, std::size_t width, bool little_endian) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[at + (little_endian ? width - 1 - i : i)]);
        value = (value << 8) | byte;
    }
    return value;
}

// substr clamps to the size of head, so a head shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view head, std::string_view prefix) { return head.substr(0, prefix.size()) == prefix; }

std::string_view format_name(ExecutableFormat format) {
    return format == ExecutableFormat::Elf ? "an ELF program (Linux)" : "a PE program (Windows)";
}

// What a file that is not of the wanted format looks like instead, so that
// the refusal tells a wrong platform from something that is no program.
Error wrong_format(std::string_view head, ExecutableFormat wanted) {
    // The prefixes are tried in the order ELF, DOS, script. A PE file is known here only by its
    // DOS stub, so any file starting with "MZ" is described as a PE program.
    std::string_view found = "neither an ELF nor a PE program";
    if (starts_with(head, ELF_MAGIC)) found = format_name(ExecutableFormat::Elf);
    else if (starts_with(head, DOS_MAGIC)) found = format_name(ExecutableFormat::Pe);
    else if (starts_with(head, SCRIPT_MAGIC)) found = "a script, not a program";
    return Error::format("the file is {}, not {}", found, format_name(wanted));
}

unsigned bits(bool is_64_bit) { return is_64_bit ? 64 : 32; }

Result<void> check_elf(std::string_view head, std::uint64_t file_size, const ExecutableTarget& target) {
    // Bytes 4 and 5 (class and byte order) are read before the full header length is known,
    // because that length depends on the class.
    if (head.size() < 6) return Error::format("the ELF header is cut short at {} bytes", head.size());
    const auto elf_class = static_cast<unsigned char>(head[4]);
    const auto data = static_cast<unsigned char>(head[5]);
    if (elf_class != ELF_CLASS_32 && elf_class != ELF_CLASS_64)
        return Error::format("the ELF file has an unknown class {}", elf_class);
    const bool is_64_bit = elf_class == ELF_CLASS_64;
    // Word size and byte order are compared before the header length is checked, so a short file
    // built for another platform still gets the platform message.
    if (is_64_bit != target.is_64_bit)
        return Error::format("the ELF program is {}-bit; this system runs {}-bit ones", bits(is_64_bit),
                             bits(target.is_64_bit));
    if (data != ELF_DATA_LSB && data != ELF_DATA_MSB)
        return Error::format("the ELF file has an unknown byte order {}", data);
    const bool little = data == ELF_DATA_LSB;
    if (little != target.little_endian)
        return Error::format("the ELF program is {}-endian; this system is {}-endian", little ? "little" : "big",
                             target.little_endian ? "little" : "big");

    // 52 or 64 bytes cover every later read: the last one, the header count, ends at byte 46 or
    // 58.
    const std::size_t header_size = is_64_bit ? ELF_HEADER_64 : ELF_HEADER_32;
    if (head.size() < header_size) return Error::format("the ELF header is cut short at {} bytes", head.size());
    if (static_cast<unsigned char>(head[6]) != ELF_VERSION_CURRENT)
        return Error::format("the ELF file has an unknown version {}", static_cast<unsigned>(head[6]));

    const auto type = static_cast<std::uint16_t>(read_uint(head, 16, 2, little));
    if (type != ELF_TYPE_EXEC && type != ELF_TYPE_DYN)
        return Error::format("the ELF file is no program (its type is {})", type);
    const auto machine = static_cast<std::uint16_t>(read_uint(head, 18, 2, little));
    if (machine != target.machine)
        return Error::format("the ELF program is for machine {}; this system is machine {}", machine, target.machine);

    // The table's position, entry size and entry count sit at different offsets in the 32-bit and
    // 64-bit layouts, and the position also has a different width.
    const std::uint64_t phoff = read_uint(head, is_64_bit ? 32 : 28, is_64_bit ? 8 : 4, little);
    const std::uint64_t phentsize = read_uint(head, is_64_bit ? 54 : 42, 2, little);
    const std::uint64_t phnum = read_uint(head, is_64_bit ? 56 : 44, 2, little);
    if (phnum == 0) return Error("the ELF program has no program headers");
    if (phentsize != (is_64_bit ? ELF_PROGRAM_HEADER_64 : ELF_PROGRAM_HEADER_32))
        return Error::format("the ELF program headers have an unusual size of {} bytes", phentsize);
    // phentsize * phnum is below 2^32, so only the sum can overflow.
    const std::uint64_t table = phentsize * phnum;
    // phoff is tested first so that file_size - phoff cannot wrap. For example, file_size 1000,
    // phoff 64 and nine 56-byte entries give 504 <= 936 and pass, while phoff 2000 fails at once.
    if (phoff > file_size || table > file_size - phoff)
        return Error::format("the ELF file is cut short: its program headers end past its {} bytes", file_size);
    return ok();
}

Result<void> check_pe(std::string_view head, std::uint64_t file_size, const ExecutableTarget& target) {
    // The 64 bytes cover the four-byte pointer to the PE header at 0x3C.
    if (head.size() < DOS_HEADER) return Error::format("the PE file is cut short at {} bytes", head.size());
    const std::uint64_t pe_at = read_uint(head, DOS_PE_OFFSET_AT, 4, true);
    // With a 64 KiB head this limit is 65510. The signature (4 bytes), the COFF header (20) and
    // the 2-byte optional header magic then still end within EXECUTABLE_HEADER_BYTES, and the
    // narrowing to size_t below loses no bits.
    if (pe_at > EXECUTABLE_HEADER_BYTES - PE_SIGNATURE.size() - COFF_HEADER - 2)
        return Error::format("the PE header lies at byte {}, beyond the first {} bytes", pe_at,
                             EXECUTABLE_HEADER_BYTES);
    const auto at = static_cast<std::size_t>(pe_at);
    const std::size_t coff = at + PE_SIGNATURE.size();
    const std::size_t optional_header = coff + COFF_HEADER;
    // Both the head and the file must reach the end of the optional header's magic before any of
    // these fields is read.
    if (head.size() < optional_header + 2 || file_size < optional_header + 2)
        return Error::format("the PE file is cut short at {} bytes", std::min<std::uint64_t>(head.size(), file_size));
    if (head.substr(at, PE_SIGNATURE.size()) != PE_SIGNATURE)
        return Error("the file starts like a DOS program but has no PE header");

    // In the COFF header the machine sits at offset 0, the optional header size at 16 and the
    // characteristics flags at 18.
    const auto machine = static_cast<std::uint16_t>(read_uint(head, coff, 2, true));
    if (machine != target.machine)
        return Error::format("the PE program is for machine 0x{:04X}; this system is machine 0x{:04X}", machine,
                             target.machine);
    const auto flags = static_cast<std::uint16_t>(read_uint(head, coff + 18, 2, true));
    // The library flag is tested before the executable flag, so a DLL that also carries the
    // executable flag is named as a library.
    if ((flags & PE_FLAG_DLL) != 0) return Error("the PE file is a library (DLL), not a program");
    if ((flags & PE_FLAG_EXECUTABLE) == 0) return Error("the PE file is not marked as a program");
    const auto optional_size = read_uint(head, coff + 16, 2, true);
    if (optional_size < 2) return Error("the PE program has no optional header");
    // The optional header's magic, not the COFF header, tells 32-bit from 64-bit.
    const auto magic = static_cast<std::uint16_t>(read_uint(head, optional_header, 2, true));
    if (magic != PE_OPTIONAL_32 && magic != PE_OPTIONAL_64)
        return Error::format("the PE program has an unknown optional header 0x{:04X}", magic);
    const bool is_64_bit = magic == PE_OPTIONAL_64;
    if (is_64_bit != target.is_64_bit)
        return Error::format("the PE program is {}-bit; this system runs {}-bit ones", bits(is_64_bit),
                             bits(target.is_64_bit));
    return ok();
}

}  // namespace

// Everything is fixed at compile time. A processor missing from the lists stops the build through
// #error instead of yielding machine 0.
ExecutableTarget running_executable_target() {
    ExecutableTarget target;
#if defined(_WIN32)
    target.format = ExecutableFormat::Pe;
#if defined(_M_X64) || defined(__x86_64__)
    target.machine = PE_MACHINE_AMD64;
#elif defined(_M_ARM64) || defined(__aarch64__)
    target.machine = PE_MACHINE_ARM64;
#elif defined(_M_IX86) || defined(__i386__)
    target.machine = PE_MACHINE_I386;
#else
#error "the PE machine number of this processor is missing"
#endif
#else
    target.format = ExecutableFormat::Elf;
#if defined(__x86_64__)
    target.machine = ELF_MACHINE_X86_64;
#elif defined(__aarch64__)
    target.machine = ELF_MACHINE_AARCH64;
#elif defined(__i386__)
    target.machine = ELF_MACHINE_X86;
#elif defined(__arm__)
    target.machine = ELF_MACHINE_ARM;
#elif defined(__riscv)
    target.machine = ELF_MACHINE_RISCV;
#else
#error "the ELF machine number of this processor is missing"
#endif
#endif
    // Word size comes from the pointer size. Byte order is little unless the compiler reports
    // big-endian through __BYTE_ORDER__.
    target.is_64_bit = sizeof(void*) == 8;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    target.little_endian = false;
#else
    target.little_endian = true;
#endif
    return target;
}

Result<void> check_executable_header(std::string_view head, std::uint64_t file_size, const ExecutableTarget& target) {
    // A head longer than the file is cut to file_size, so no check reads bytes past the file's
    // end. A file_size of zero therefore yields the empty-file error.
    if (head.size() > file_size) head = head.substr(0, static_cast<std::size_t>(file_size));
    if (head.empty()) return Error("the file is empty");
    // Only the target's own format is parsed. A file of the other format is refused by
    // wrong_format, which describes what it looks like.
    if (target.format == ExecutableFormat::Elf) {
        if (!starts_with(head, ELF_MAGIC)) return wrong_format(head, target.format);
        return check_elf(head, file_size, target);
    }
    if (!starts_with(head, DOS_MAGIC)) return wrong_format(head, target.format);
    return check_pe(head, file_size, target);
}

}  // namespace vorn
