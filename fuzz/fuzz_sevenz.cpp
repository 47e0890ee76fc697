#include "sevenz/archive.h"

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Mutations almost never keep the CRC-32s of the start header and the
// header right, which would stop them before the header parser. Both are
// repaired unless the top bit of the minor version is set, so the parser
// sees mutated headers and the CRC checks still get inputs of their own.
void repair_crcs(std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 32 || (bytes[7] & 0x80) != 0) return;
    const std::uint64_t offset = load_le64(bytes.data() + 12);
    const std::uint64_t size = load_le64(bytes.data() + 20);
    const std::uint64_t room = bytes.size() - 32;
    if (offset <= room && size <= room - offset)
        store_le32(bytes.data() + 28, lzma_crc32(bytes.data() + 32 + offset, std::size_t(size), 0));
    store_le32(bytes.data() + 8, lzma_crc32(bytes.data() + 12, 20, 0));
}

}  // namespace

// Opens the input as a 7z archive, lists it and reads every entry to its
// end, the way the launcher unpacks a download.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    repair_crcs(bytes);
    auto archive = vorn::sevenz::Archive::open_memory(std::move(bytes));
    if (!archive) return 0;
    std::uint64_t total = 0;
    for (const auto& entry : archive->entries()) total += entry.size + (entry.is_special() ? 1 : 0);
    if (total == 1) return 0;
    std::vector<std::uint8_t> buffer(1 << 16);
    (void)archive->walk([&](const vorn::sevenz::Entry&, vorn::sevenz::EntryStream& stream)
                            -> vorn::Result<vorn::sevenz::WalkAction> {
        for (;;) {
            auto got = stream.read(buffer);
            if (!got) return vorn::sevenz::WalkAction::Continue;
            if (*got == 0) break;
        }
        return vorn::sevenz::WalkAction::Continue;
    });
    return 0;
}
