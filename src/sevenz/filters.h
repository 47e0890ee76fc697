#pragma once

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// The size-preserving filters that sit between a compressor and the data:
// Delta and the branch converters, which turned relative jump and call
// targets into absolute ones so that repeated calls compress well. Decoding
// turns them back.
namespace vorn::sevenz::detail {

enum class FilterKind {
    Delta,
    X86,
    Ppc,
    Ia64,
    Arm,
    ArmThumb,
    Sparc,
    Arm64,
    RiscV,
};

// Decodes one stream in place, chunk by chunk. Each call gets the bytes that
// follow what it finished before, starting with the ones it left unfinished.
class Filter {
public:
    virtual ~Filter() = default;
    // Decodes a prefix of `data` and returns its length. The rest (a few
    // bytes that may start an instruction) must be passed again, followed by
    // more data; at the end of the stream it stays as it is.
    virtual std::size_t decode(std::uint8_t* data, std::size_t size) = 0;
};

// Fails when `props` do not fit the filter.
Result<std::unique_ptr<Filter>> make_filter(FilterKind kind, std::span<const std::uint8_t> props);

}  // namespace vorn::sevenz::detail
