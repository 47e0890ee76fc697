/*
 * Creates the builder's source tree in a "tree" folder inside its temporary directory, records
 * each file and folder added, and makes repeatable random bytes.
 */
#include "support/archive_builder.h"

#include <random>

namespace vorn::test {

ArchiveBuilder::ArchiveBuilder(std::string_view prefix) : dir_(prefix), root_(dir_.path() / "tree") {
    std::filesystem::create_directories(root_);
}

ArchiveBuilder& ArchiveBuilder::file(const std::string& name, std::string_view content) {
    write_file(root_ / std::filesystem::u8path(name), content);
    files_[name] = std::string(content);
    return *this;
}

ArchiveBuilder& ArchiveBuilder::folder(const std::string& name) {
    std::filesystem::create_directories(root_ / std::filesystem::u8path(name));
    folders_.push_back(name);
    return *this;
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string out(size, '\0');
    // Each 64-bit value fills eight bytes, lowest byte first. A shorter tail takes only the low
    // bytes, so size 10 uses two values and the low two bytes of the second.
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t value = generator();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = char(value >> (8 * k));
    }
    return out;
}

}  // namespace vorn::test
