#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// The uncompressed header of an archive (made with -mhc=off) and a way to put
// a changed one back with both CRCs made valid again: damage that only the
// header's structure shows.
std::string header_of(const std::string& archive);
std::string with_header(const std::string& archive, const std::string& header);

// The file list at the end of such a header, property by property, so that a
// test can drop, resize or add properties. `id` and `size` are the bytes as
// written (7z numbers); `size` empty means "the length of `data`".
struct FileListProperty {
    std::string id;
    std::string data;
    std::optional<std::string> size;
};
struct FileList {
    std::string before;  // everything up to and including the file count
    std::vector<FileListProperty> properties;
};
FileList split_file_list(const std::string& header, std::uint64_t entries);
std::string join_file_list(const FileList& list);
// A 7z number in its shortest form.
std::string number_7z(std::uint64_t value);

}  // namespace vorn::test
