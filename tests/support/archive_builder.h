#pragma once

#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::test {

// A source tree in a temporary folder and the 7z archives that the real
// `7zz` makes of it. Names use "/" and are relative to the tree's root.
class ArchiveBuilder {
public:
    explicit ArchiveBuilder(std::string_view prefix = "vorn-archive");

    ArchiveBuilder& file(const std::string& name, std::string_view content);
    ArchiveBuilder& folder(const std::string& name);

    // Packs the named top-level items (all of them when empty) into the
    // archive `archive_name` next to the tree, running
    // `7zz a <switches> <archive> <items>` in the tree's root. Building the
    // same archive again adds to it, so one archive can hold blocks made
    // with different switches. Throws when 7zz fails.
    std::filesystem::path build(const std::vector<std::string>& switches,
                                const std::vector<std::string>& items = {},
                                const std::string& archive_name = "archive.7z");

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& work_dir() const { return dir_.path(); }
    // Every file put into the tree with its content, and every folder (as "").
    const std::map<std::string, std::string>& files() const { return files_; }
    const std::vector<std::string>& folders() const { return folders_; }

private:
    TempDir dir_;
    std::filesystem::path root_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> folders_;
};

// Runs a program with arguments in `cwd`; returns its exit code and puts
// what it printed (standard output and error) into `output`.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd, std::string* output = nullptr);

// `size` bytes from a fixed-seed generator, so failures repeat.
std::string random_bytes(std::size_t size, std::uint64_t seed);

}  // namespace vorn::test
