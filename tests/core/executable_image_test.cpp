/*
 * Checks check_executable_header and running_executable_target against real and hand-made program
 * heads. make_pe builds a minimal PE head in memory, and head_of takes at most
 * EXECUTABLE_HEADER_BYTES from a file on disk. ELF variants come from patching single fields in
 * this test binary's own head. A table pairs each head, the file size it claims and a target with
 * either acceptance or a substring the refusal must contain, so one loop covers Linux and Windows
 * targets on any run.
 */
#include "core/executable_image.h"

#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn {
namespace {

using testing::HasSubstr;

// Windows targets, so the PE branch of the check runs even when the tests run on Linux.
constexpr ExecutableTarget PE_AMD64{ExecutableFormat::Pe, PE_MACHINE_AMD64, true, true};
constexpr ExecutableTarget PE_ARM64{ExecutableFormat::Pe, PE_MACHINE_ARM64, true, true};

// Little-endian: the low byte goes first, so 0x8664 is written as 0x64 then 0x86. There is no
// bounds check, so the caller must size `bytes` first.
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// Byte i takes bits 8i to 8i+7, which makes this little-endian like put_u16. It has no bounds
// check either.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The start of a Windows program as a linker writes it: a DOS header that
// points at the PE signature, the COFF header and an optional header.
std::string make_pe(std::uint16_t machine, std::uint16_t flags = 0x0022, std::uint16_t magic = 0x20B,
                    std::uint32_t pe_at = 0x80) {
    // Signature (4) plus COFF header (20) plus a 240-byte optional header, all after pe_at. With
    // the default 0x80 that is 128 + 264 = 392 zeroed bytes.
    std::string bytes(pe_at + 4 + 20 + 240, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // The DOS header keeps the PE header's offset at 0x3C. The far-away case uses this to point at
    // 0x100000.
    put_u32(bytes, 0x3C, pe_at);
    bytes.replace(pe_at, 4, std::string("PE\0\0", 4));
    // COFF fields follow the signature: machine at +4, section count (3) at +6, optional-header
    // size at +20 and characteristics at +22. The DLL case sets bit 0x2000 in those
    // characteristics.
    put_u16(bytes, pe_at + 4, machine);
    put_u16(bytes, pe_at + 6, 3);
    put_u16(bytes, pe_at + 4 + 16, 240);
    put_u16(bytes, pe_at + 4 + 18, flags);
    // The optional header opens with its magic: 0x20B marks a 64-bit image and 0x10B a 32-bit one,
    // which the 32-bit case uses.
    put_u16(bytes, pe_at + 24, magic);
    return bytes;
}

std::string head_of(const std::filesystem::path& file) {
    std::string bytes = test::read_file(file);
    // A real file is cut to the bytes the check reads. The case table then passes the file's true
    // size separately.
    if (bytes.size() > EXECUTABLE_HEADER_BYTES) bytes.resize(EXECUTABLE_HEADER_BYTES);
    return bytes;
}

TEST(ExecutableImage, RunningTargetMatchesThisProcess) {
    const ExecutableTarget target = running_executable_target();
    EXPECT_EQ(target.format, ExecutableFormat::Elf);
    EXPECT_EQ(target.is_64_bit, sizeof(void*) == 8);
    // The machine number written in this very test program.
    const std::string self = head_of("/proc/self/exe");
    ASSERT_GE(self.size(), 20u);
    // In the ELF header, e_machine sits at bytes 18 and 19. It is read here as little-endian, the
    // same way the target reports it.
    const auto machine = static_cast<std::uint16_t>(static_cast<unsigned char>(self[18]) |
                                                    (static_cast<unsigned char>(self[19]) << 8));
    EXPECT_EQ(target.machine, machine);
}

TEST(ExecutableImage, OnlyProgramsOfTheTargetSystemPass) {
    const ExecutableTarget native = running_executable_target();
    const std::string self = head_of("/proc/self/exe");
    const std::uint64_t self_size = std::filesystem::file_size("/proc/self/exe");
    // Any machine other than the native one will do. An aarch64 host gets x86-64 and every other
    // host gets aarch64.
    const std::uint16_t other_machine =
        native.machine == ELF_MACHINE_AARCH64 ? ELF_MACHINE_X86_64 : ELF_MACHINE_AARCH64;

    std::string other_cpu = self;
    put_u16(other_cpu, 18, other_machine);
    std::string other_class = self;
    // e_ident[4] is the word-size class, 1 for 32-bit and 2 for 64-bit. It is flipped against the
    // running word size.
    other_class[4] = native.is_64_bit ? 1 : 2;
    std::string big_endian = self;
    // e_ident[5] set to 2 declares big-endian data.
    big_endian[5] = 2;
    std::string relocatable = self;
    // e_type at offset 16 set to 1 makes the file relocatable rather than an executable.
    put_u16(relocatable, 16, 1);
    std::string no_program_headers = self;
    // e_phnum sits at 56 in a 64-bit header and at 44 in a 32-bit one. Zeroing it leaves the
    // program header table empty.
    put_u16(no_program_headers, native.is_64_bit ? 56 : 44, 0);

    struct Case {
        std::string name;
        std::string head;
        std::optional<std::uint64_t> size;  // the file's size when it is more than the head
        ExecutableTarget target;
        std::string refusal;  // empty: accepted
    };
    // Cases built from this binary pass its full size. Without that, a head cut to
    // EXECUTABLE_HEADER_BYTES would look like a truncated file whose program headers end past its
    // end.
    const std::vector<Case> cases = {
        {"this test program", self, self_size, native, ""},
        {"/bin/true", head_of("/bin/true"), std::filesystem::file_size("/bin/true"), native, ""},
        {"a Windows program on Linux", make_pe(PE_MACHINE_AMD64), {}, native,
         "the file is a PE program (Windows), not an ELF program (Linux)"},
        {"a shell script", "#!/bin/sh\nexec true\n", {}, native, "the file is a script, not a program"},
        {"a text file", "release notes: fixes\n", {}, native, "the file is neither an ELF nor a PE program"},
        {"an empty file", "", {}, native, "the file is empty"},
        {"the first 40 bytes of a program", self.substr(0, 40), {}, native, "the ELF header is cut short at 40 bytes"},
        {"a program cut after its header", self.substr(0, 64), {}, native,
         "the ELF file is cut short: its program headers end past its 64 bytes"},
        {"a program for another processor", other_cpu, self_size, native, "the ELF program is for machine"},
        {"a program of the other word size", other_class, self_size, native, "-bit; this system runs"},
        {"a big-endian program", big_endian, self_size, native, "the ELF program is big-endian"},
        {"an object file", relocatable, self_size, native, "the ELF file is no program (its type is 1)"},
        {"a program without program headers", no_program_headers, self_size, native, "has no program headers"},
        // The same check serves a Windows build.
        {"a Windows program on Windows", make_pe(PE_MACHINE_AMD64), {}, PE_AMD64, ""},
        {"a Windows program for another processor", make_pe(PE_MACHINE_AMD64), {}, PE_ARM64,
         "the PE program is for machine 0x8664; this system is machine 0xAA64"},
        {"a Windows library", make_pe(PE_MACHINE_AMD64, 0x2022), {}, PE_AMD64, "a library (DLL)"},
        {"a 32-bit Windows program", make_pe(PE_MACHINE_AMD64, 0x0022, 0x10B), {}, PE_AMD64, "the PE program is 32-bit"},
        {"a DOS program without PE header", make_pe(PE_MACHINE_AMD64).replace(0x80, 2, "NE"), {}, PE_AMD64,
         "no PE header"},
        {"a PE header pointed far away", make_pe(PE_MACHINE_AMD64, 0x0022, 0x20B, 0x00100000).substr(0, 64),
         0x00200000, PE_AMD64, "beyond the first 65536 bytes"},
        {"a Windows program cut short", make_pe(PE_MACHINE_AMD64).substr(0, 0x90), {}, PE_AMD64, "cut short"},
        {"a Linux program on Windows", self, self_size, PE_AMD64,
         "the file is an ELF program (Linux), not a PE program (Windows)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without a size claims exactly its head's length. Those heads count as whole
        // files, which is what the cut-short cases rely on.
        auto checked = check_executable_header(c.head, c.size.value_or(c.head.size()), c.target);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << checked.error().full();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_THAT(checked.error().full(), HasSubstr(c.refusal));
        }
    }
}

}  // namespace
}  // namespace vorn
