#include "core/self_update.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

// Any bytes either read as a record or give an error; a record read must read
// back the same from its own keyed and positional JSON forms. The version and
// digest rules must take whatever text a record holds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = vorn::parse_remote_launcher_info(bytes);
    (void)vorn::parse_version(bytes);
    if (!parsed) return 0;
    (void)vorn::parse_version(parsed->version);
    (void)vorn::expected_digest(parsed->sha256);

    auto optional = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    nlohmann::json keyed = {{"version", parsed->version},
                            {"download_url", parsed->download_url},
                            {"sha256", optional(parsed->sha256)},
                            {"changelog", optional(parsed->changelog)}};
    nlohmann::json positional = nlohmann::json::array(
        {parsed->version, parsed->download_url, optional(parsed->sha256), optional(parsed->changelog)});
    for (const auto& form : {keyed, positional}) {
        auto again = vorn::parse_remote_launcher_info(form.dump());
        if (!again || !(*again == *parsed)) std::abort();
    }
    return 0;
}
