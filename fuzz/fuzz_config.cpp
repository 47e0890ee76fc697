#include "core/config.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

// Any bytes either read as a record or give an error; a record read must
// survive a save-text round trip unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = vorn::parse_config(bytes);
    if (!parsed) return 0;
    auto text = vorn::config_text(*parsed);
    if (!text) std::abort();
    auto again = vorn::parse_config(*text);
    if (!again || !(*again == *parsed)) std::abort();
    return 0;
}
