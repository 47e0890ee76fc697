/*
 * Edits 7z archives byte by byte so tests can give a reader entry names and header structures that
 * 7zz will not write itself. Every edit needs the header stored uncompressed at the very end,
 * where the 32-byte start header points. After a change, the header CRC is recomputed first and
 * then the start header's CRC, which covers it. craft_archive has 7zz pack same-length placeholder
 * names and then rewrites them through rename_archive_entries.
 */
#include "support/crafted_archive.h"

#include "support/archive_builder.h"
#include "support/temp_dir.h"

#include <lzma.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vorn::test {
namespace {

constexpr std::uint8_t K_NAME = 0x11;
constexpr std::uint8_t K_DUMMY = 0x19;
constexpr std::size_t START_HEADER_SIZE = 32;

// Pairs each byte with a zero byte, which matches the header's UTF-16 little-endian names only for
// ASCII input.
std::string utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::uint64_t le64(const std::string& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t crc(const std::string& b, std::size_t at, std::size_t size) {
    return lzma_crc32(reinterpret_cast<const std::uint8_t*>(b.data() + at), size, 0);
}

// Splits a names block into its UTF-16 strings; false when it is not one.
bool split_names(const std::string& block, std::vector<std::string>& names) {
    names.clear();
    std::string current;
    // Names stay as raw byte pairs and a 00 00 pair ends each one, so the block "a" 00 00 00 00 00
    // gives the two names "a" and "".
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        if (block[i] == '\0' && block[i + 1] == '\0') {
            names.push_back(current);
            current.clear();
        } else {
            current += block[i];
            current += block[i + 1];
        }
    }
    // An odd size, a last name without its terminator, or no names at all means the block is
    // rejected.
    return block.size() % 2 == 0 && current.empty() && !names.empty();
}

// A 7z number at `at`; false when it runs past `end`.
bool read_number(const std::string& b, std::size_t& at, std::size_t end, std::uint64_t& value) {
    // The count of leading one bits in the first byte is the count of extra bytes, which are read
    // lowest first, and the first byte's remaining bits form the top part. So 81 23 gives 0x123,
    // and FF takes eight full bytes.
    if (at >= end) return false;
    const auto first = static_cast<std::uint8_t>(b[at++]);
    value = 0;
    std::uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
        if ((first & mask) == 0) {
            value |= std::uint64_t(first & (mask - 1U)) << (8 * i);
            return true;
        }
        if (at >= end) return false;
        value |= std::uint64_t(static_cast<std::uint8_t>(b[at++])) << (8 * i);
        mask >>= 1;
    }
    return true;
}

}  // namespace

std::string number_7z(std::uint64_t value) {
    std::string out;
    for (int extra = 0; extra <= 8; ++extra) {
        // room is the largest value that fits with `extra` following bytes: 127 for none and 16383
        // for one. At eight, any value fits.
        const std::uint64_t room = extra == 8 ? 0 : (std::uint64_t(1) << (7 * (extra + 1))) - 1;
        if (extra < 8 && value > room) continue;
        // The first byte holds `extra` leading ones, then the high bits.
        std::uint8_t first = static_cast<std::uint8_t>(0xFF00 >> extra);
        // For example, 291 needs one extra byte: 0x80 | (291 >> 8) gives 81, followed by 23.
        if (extra < 8) first = static_cast<std::uint8_t>(first | (value >> (8 * extra)));
        out += static_cast<char>(first);
        for (int i = 0; i < extra; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
        return out;
    }
    return out;
}

std::string header_of(const std::string& archive) {
    if (archive.size() < START_HEADER_SIZE) throw std::runtime_error("not an archive");
    // The next header's offset, counted from the end of the 32-byte start header, sits at byte 12,
    // and its size at byte 20.
    const std::size_t at = START_HEADER_SIZE + le64(archive, 12);
    const std::size_t size = le64(archive, 20);
    if (at + size != archive.size() || size == 0 || archive[at] != 0x01)
        throw std::runtime_error("the header must be stored uncompressed (-mhc=off) at the end");
    return archive.substr(at, size);
}

std::string with_header(const std::string& archive, const std::string& header) {
    header_of(archive);
    std::string out = archive.substr(0, START_HEADER_SIZE + le64(archive, 12)) + header;
    const std::uint64_t size = header.size();
    for (int i = 0; i < 8; ++i) out[20 + std::size_t(i)] = static_cast<char>((size >> (8 * i)) & 0xff);
    put32(out, 28, crc(header, 0, header.size()));
    // The CRC at byte 8 covers bytes 12 to 31, which hold the offset, the new size and the header
    // CRC, so it must be computed last.
    put32(out, 8, crc(out, 12, 20));
    return out;
}

// The file list is the header's last part: "05 <count>", properties of
// "<id> <size> <data>", "00", then the header's own "00". The place with
// the right count and a file property first that reads through to the very
// end is it.
FileList split_file_list(const std::string& header, std::uint64_t entries) {
    // Every 05 byte is tried as a start, since that value can also occur earlier in the header.
    for (std::size_t start = 0; start + 3 < header.size(); ++start) {
        if (header[start] != 0x05) continue;
        std::size_t at = start + 1;
        std::uint64_t count = 0;
        if (!read_number(header, at, header.size(), count) || count != entries || at >= header.size()) continue;
        const auto first = static_cast<std::uint8_t>(header[at]);
        if (first < 0x0E || first > 0x19) continue;
        FileList list{header.substr(0, at), {}};
        bool whole = false;
        for (;;) {
            const std::size_t id_at = at;
            std::uint64_t id = 0;
            std::uint64_t size = 0;
            if (!read_number(header, at, header.size(), id)) break;
            if (id == 0) {
                // The list's closing 00 must be followed by exactly one more 00 and then the end.
                // Otherwise the next 05 is tried.
                whole = at + 1 == header.size() && header[at] == 0;
                break;
            }
            const std::size_t size_at = at;
            if (!read_number(header, at, header.size(), size) || size > header.size() - at) break;
            list.properties.push_back(FileListProperty{header.substr(id_at, size_at - id_at),
                                                       header.substr(at, std::size_t(size)), std::nullopt});
            at += std::size_t(size);
        }
        if (whole) return list;
    }
    throw std::runtime_error("no file list found at the end of the header");
}

std::string join_file_list(const FileList& list) {
    std::string out = list.before;
    for (const auto& property : list.properties)
        out += property.id + (property.size ? *property.size : number_7z(property.data.size())) + property.data;
    return out + std::string(2, '\0');
}

void rename_archive_entries(const std::filesystem::path& archive,
                            const std::vector<std::pair<std::string, std::string>>& renames) {
    std::string bytes = read_file(archive);
    if (bytes.size() < START_HEADER_SIZE) throw std::runtime_error("not an archive");
    const std::size_t header_at = START_HEADER_SIZE + le64(bytes, 12);
    const std::size_t header_size = le64(bytes, 20);
    if (header_at + header_size > bytes.size() || bytes[header_at] != 0x01)
        throw std::runtime_error("the header must be stored uncompressed (-mhc=off)");
    // Find the names property: id, its size as a 7z number of one or two
    // bytes, the external flag 0, then the names.
    std::vector<std::string> names;
    const std::size_t end = header_at + header_size;
    std::size_t at = header_at, width = 0, old_size = 0;
    // A K_NAME byte counts as the names property only when a one- or two-byte size, a zero
    // external flag and a valid names block follow it. With a two-byte size, 81 40 means 0x140.
    for (; at + 4 < end; ++at) {
        if (static_cast<std::uint8_t>(bytes[at]) != K_NAME) continue;
        const auto first = static_cast<std::uint8_t>(bytes[at + 1]);
        if (first < 0x80) width = 1, old_size = first;
        else if (first < 0xC0) width = 2, old_size = (std::size_t(first & 0x3F) << 8) | static_cast<std::uint8_t>(bytes[at + 2]);
        else continue;
        // old_size includes the external flag, so the names block is old_size - 1 bytes long,
        // starting at at + 2 + width. A minimum of 3 leaves room for one empty name.
        if (old_size < 3 || at + 1 + width + old_size > end || bytes[at + 1 + width] != '\0') continue;
        if (split_names(bytes.substr(at + 2 + width, old_size - 1), names)) break;
    }
    if (at + 4 >= end) throw std::runtime_error("no names property found");
    // Every name equal to `from` is replaced, duplicates included. A rename that matches nothing
    // throws.
    for (const auto& [from, to] : renames) {
        bool found = false;
        for (auto& name : names) {
            if (name == utf16(from)) {
                if (to.size() > from.size()) throw std::runtime_error("a new name may not be longer");
                name = utf16(to);
                found = true;
            }
        }
        if (!found) throw std::runtime_error("no entry named " + from);
    }
    std::string block;
    for (const auto& name : names) block += name + std::string(2, '\0');
    // freed is the room the shorter names left. The size keeps its old width, so the rebuilt
    // property plus padding is exactly as long as the old one, and the header size and offsets
    // stay valid.
    const std::size_t freed = (old_size - 1) - block.size();
    std::string property;
    property += static_cast<char>(K_NAME);
    const std::size_t new_size = block.size() + 1;
    if (width == 1) {
        property += static_cast<char>(new_size);
    } else {
        property += static_cast<char>(0x80 | (new_size >> 8));
        property += static_cast<char>(new_size & 0xff);
    }
    property += '\0';
    property += block;
    // Padding needs at least an id and a one-byte size, and that size holds at most 0x7F, so only
    // 2 to 0x81 freed bytes fit. Renaming "Azz" to "" frees 6 bytes, which become 19 04 and four
    // zeros.
    if (freed == 1 || freed > 0x81) throw std::runtime_error("cannot pad the freed room");
    if (freed >= 2) {
        property += static_cast<char>(K_DUMMY);
        property += static_cast<char>(freed - 2);
        property += std::string(freed - 2, '\0');
    }
    bytes.replace(at, 1 + width + old_size, property);
    put32(bytes, 28, crc(bytes, header_at, header_size));
    put32(bytes, 8, crc(bytes, 12, 20));
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write the archive");
}

std::filesystem::path craft_archive(const std::filesystem::path& work_dir, const std::vector<CraftedEntry>& entries,
                                    const std::string& archive_name) {
    // Placeholders differ in their first letter, A to Z, which allows at most 26 entries.
    if (entries.size() > 26) throw std::runtime_error("at most 26 entries");
    const std::filesystem::path tree = work_dir / (archive_name + ".tree");
    std::filesystem::remove_all(tree);
    std::filesystem::create_directories(tree);
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::string> items;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // Each placeholder is as long as its wanted name, so every rename fits; an empty name gets
        // one character. For a first entry "../x" this gives "Azzz".
        std::string placeholder(std::max<std::size_t>(e.name.size(), 1), 'z');
        placeholder[0] = static_cast<char>('A' + i);
        if (e.is_directory) std::filesystem::create_directories(tree / placeholder);
        else write_file(tree / placeholder, e.content);
        items.push_back(placeholder);
        renames.emplace_back(placeholder, e.name);
    }
    const std::filesystem::path archive = work_dir / archive_name;
    std::filesystem::remove(archive);
    // -mx=0 stores the content without compression, and -mhc=off keeps the header uncompressed,
    // which rename_archive_entries requires.
    std::vector<std::string> argv{"7zz", "a", "-bd", "-bso0", "-bsp0", "-y", "-mx=0", "-mhc=off", "-mf=off", archive.string()};
    argv.insert(argv.end(), items.begin(), items.end());
    std::string output;
    if (run_program(argv, tree, &output) != 0) throw std::runtime_error("7zz failed: " + output);
    rename_archive_entries(archive, renames);
    return archive;
}

}  // namespace vorn::test
