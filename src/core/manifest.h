#pragma once

#include "core/http.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// The list of every file of the game client that the site publishes.
namespace vorn {

struct FileEntry {
    std::uint64_t size = 0;
    // Hexadecimal SHA-256 as the document writes it; compared by length, then ignoring ASCII case.
    std::string sha256;

    bool operator==(const FileEntry&) const = default;
};

struct Manifest {
    std::uint32_t version = 0;
    std::uint64_t total_files = 0;
    std::uint64_t total_size = 0;
    // Keys are the paths exactly as written ("/" or "\" separators, case kept).
    // No order: iterate only where order cannot matter.
    std::unordered_map<std::string, FileEntry> files;
};

inline constexpr std::string_view MANIFEST_PATH = "/downloads/manifest.json";

// A real client's manifest is a few megabytes; the body is held whole while it
// is parsed, so one beyond this is refused before it can exhaust memory.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024 * 1024;

inline constexpr char MANIFEST_REQUEST_FAILED[] = "запрос манифеста с {}";
inline constexpr char MANIFEST_BAD_STATUS[] = "ошибка ответа манифеста от {}";
inline constexpr char MANIFEST_PARSE_FAILED[] = "не удалось распарсить manifest.json";

std::string manifest_url(const Site& site);

// Reads one manifest document; any error rejects the whole document, with the
// position where it was found.
Result<Manifest> parse_manifest(std::string_view document);

// Waits for the whole body of `response`, at most MAX_MANIFEST_BYTES, and reads it as a manifest.
Result<Manifest> read_manifest_response(http::Response response);

// GET of the site's manifest with the caller's client; every failure carries
// one of the three contexts above.
Result<Manifest> fetch_manifest(const http::Client& client, const Site& site);

}  // namespace vorn
