#include "sevenz/archive.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Opens the input as a 7z archive, lists it and reads every entry to its
// end, the way the launcher unpacks a download.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = vorn::sevenz::Archive::open_memory(std::vector<std::uint8_t>(data, data + size));
    if (!archive) return 0;
    std::uint64_t total = 0;
    for (const auto& entry : archive->entries()) {
        total += entry.size;
        (void)entry.is_special();
    }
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
