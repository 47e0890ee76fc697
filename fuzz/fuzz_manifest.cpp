// Any byte string must give a manifest or an error, never a crash; an
// accepted document must read the same way twice.
#include "core/manifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view document(reinterpret_cast<const char*>(data), size);
    auto first = vorn::parse_manifest(document);
    auto second = vorn::parse_manifest(document);
    if (first.has_value() != second.has_value()) std::abort();
    if (first && (first->files != second->files || first->version != second->version)) std::abort();
    if (!first && first.error().message().empty()) std::abort();
    return 0;
}
