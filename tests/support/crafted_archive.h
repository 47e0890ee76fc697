#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

// A Copy-coded archive, made by the real 7zz from a tree of placeholder
// names, whose entries then get exactly the names given here: names 7zz will
// not take from a file tree ("../x", "C:\x", "", "."). Each name in the
// uncompressed header is rewritten in place (a shorter one leaves its room to
// a padding property) and both header CRCs are computed anew.
struct CraftedEntry {
    std::string name;
    std::string content;
    bool is_directory = false;
};

std::filesystem::path craft_archive(const std::filesystem::path& work_dir, const std::vector<CraftedEntry>& entries,
                                    const std::string& archive_name = "crafted.7z");

// Rewrites entry names of an archive made with an uncompressed header
// (-mhc=off); every new name at most as long as the old. Throws on failure.
void rename_archive_entries(const std::filesystem::path& archive,
                            const std::vector<std::pair<std::string, std::string>>& renames);

}  // namespace vorn::test
