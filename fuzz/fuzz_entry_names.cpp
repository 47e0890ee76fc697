// Names from an archive or a manifest must never lead out of the install
// folder: whatever the checks let through stays strictly inside it.
#include "core/install.h"
#include "core/verify.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

// Fixed root that every accepted name is joined onto; nothing is ever read or written under it.
const std::filesystem::path ROOT = "/install/root";

// True only when the normalized target starts with every component of ROOT and then has one more
// non-empty component, so ROOT itself is rejected, and so is "/install/root/a/..", which
// normalizes to "/install/root/" with an empty last component.
bool strictly_inside(const std::filesystem::path& target) {
    const auto normal = target.lexically_normal();
    auto r = ROOT.begin();
    auto t = normal.begin();
    for (; r != ROOT.end(); ++r, ++t)
        if (t == normal.end() || *t != *r) return false;
    return t != normal.end() && !t->empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    if (auto parts = vorn::entry_target_components(name)) {
        std::filesystem::path target = ROOT;
        for (const auto& part : *parts) {
            // Each component the entry check returns must be one plain name: empty, ".", "..",
            // either slash or a leading drive letter such as "C:" aborts.
            if (part.empty() || part == "." || part == ".." || part.find_first_of("/\\") != std::string::npos ||
                (part.size() >= 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]))))
                std::abort();
            target /= part;
        }
        if (!strictly_inside(target)) std::abort();
    }
    // For names the manifest check accepts, the joined target may hold no ".." component and, once
    // normalized, must still begin with ROOT's text.
    if (!vorn::is_unsafe_manifest_path(name)) {
        const auto target = vorn::manifest_target(ROOT, name);
        for (const auto& part : target)
            if (part == "..") std::abort();
        if (target.lexically_normal().string().rfind(ROOT.string(), 0) != 0) std::abort();
    }
    return 0;
}
