/*
 * Walks the site's manifest and sorts each file under the install folder into fine or damaged,
 * changing nothing. Each entry passes tests in a fixed order: path safety, files the game
 * rewrites, language-switched files that may match another language's copy, presence, size (with
 * two accepted builds of the game executable), and last a full SHA-256 read through sha256_file.
 * The report lists the damaged paths and counts the handled entries. Cancellation is checked
 * between entries and during hashing.
 */
#include "core/verify.h"

#include "core/ascii.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/utf8_path.h"
#include "platform/files.h"

#include <array>
#include <memory>
#include <utility>

namespace vorn {
namespace {

constexpr char UNSAFE_PATH_SKIPPED[] = "пропуск небезопасного пути в манифесте: {}";
constexpr char FILE_MISSING[] = "файл отсутствует: {}";
constexpr char SIZE_MISMATCH[] = "несовпадение размера {}: на диске {}, ожидалось {}";
constexpr char READ_FAILED[] = "ошибка чтения файла {}: {:#}";
constexpr char HASH_MISMATCH[] = "несовпадение хэша {}: вычислен {}, ожидался {}";

// Suffixes of the whole lower-cased path: files the client or the player
// rewrites, never compared.
constexpr std::array<std::string_view, 5> NOT_EXAMINED_SUFFIXES = {".log", ".bak", "windowsinfo.ini", "option.ini",
                                                                    "chatfilter.ini"};
// These files are compared with the manifest's copies for each language instead of with their own
// entry.
constexpr std::array<std::string_view, 2> LANGUAGE_SWITCHED = {"system/localization.ini", "system/l2gamedataname.dat"};
// The two builds of the game executable that are accepted by their length alone.
constexpr std::array<std::string_view, 2> GAME_EXE_PATHS = {"system/l2.exe", "system\\l2.exe"};
constexpr std::array<std::uint64_t, 2> GAME_EXE_LENGTHS = {349'696, 1'424'896};
constexpr std::array<std::string_view, 2> VARIANT_CODES = {"ru", "en"};

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Components split at both separators, empty ones dropped.
template <typename F>
void for_each_component(std::string_view path, F&& f) {
    std::size_t start = 0;
    // The test uses <= so the text after the last separator is visited: "a\b" gives "a" then "b",
    // and "a//b" drops the empty middle.
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end])) ++end;
        if (end > start) f(path.substr(start, end - start));
        start = end + 1;
    }
}

std::string_view last_component(std::string_view path) {
    const std::size_t pos = path.find_last_of("/\\");
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace

bool is_unsafe_manifest_path(std::string_view path) {
    if (path.empty()) return true;
    if (is_separator(path.front())) return true;
    // A ":" refuses drive-qualified names such as "C:x", and any other colon too.
    if (path.find(':') != std::string_view::npos) return true;
    bool unsafe = false;
    bool first = true;
    for_each_component(path, [&](std::string_view component) {
        if (component == "..") unsafe = true;
        // Only a leading "." counts; "a/./b" is allowed because manifest_target drops "."
        // components.
        if (component == "." && first) unsafe = true;
        first = false;
    });
    return unsafe;
}

std::filesystem::path manifest_target(const std::filesystem::path& install_dir, std::string_view path) {
    std::filesystem::path target = install_dir;
    for_each_component(path, [&](std::string_view component) {
        // Each component is converted from UTF-8 on its own, so "\" separates even on systems
        // where it would not, and "." parts vanish.
        if (component != ".") target /= path_from_utf8(component);
    });
    return target;
}

Result<std::string> sha256_file(const std::filesystem::path& path, const CancelFlag& cancel) {
    auto file = platform::InputFile::open_sequential(path);
    if (!file) return std::move(file).error();
    Sha256 digest;
    if (!digest.started()) return Error("cannot start a SHA-256 digest");
    // One heap buffer of HASH_READ_SIZE is reused for every read; a read of zero bytes marks the
    // end of the file.
    std::unique_ptr<char[]> buffer(new char[HASH_READ_SIZE]);
    for (;;) {
        if (is_cancelled(cancel)) return cancelled_error();
        auto n = file->read({buffer.get(), HASH_READ_SIZE});
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        if (!digest.update(buffer.get(), *n)) return Error("SHA-256 digest failed");
    }
    auto hex = digest.finish_hex();
    if (!hex) return Error("SHA-256 digest failed");
    return std::move(*hex);
}

bool matches_language_variant(Result<std::string> hash, const std::unordered_map<std::string, FileEntry>& files,
                              std::string_view path) {
    if (!hash) return false;
    // Backslashes become "/" only to find the file name. The name keeps its case, so
    // "System\Localization.ini" looks up "system/lang/ru/Localization.ini" and then the "en" key.
    std::string normalised(path);
    for (char& c : normalised)
        if (c == '\\') c = '/';
    const std::string_view name = last_component(normalised);
    for (std::string_view code : VARIANT_CODES) {
        auto it = files.find(fmt::format("system/lang/{}/{}", code, name));
        // The manifest's digest is compared ignoring ASCII case; the first language that matches
        // wins.
        if (it != files.end() && equal_ignoring_ascii_case(it->second.sha256, *hash)) return true;
    }
    return false;
}

Result<VerifyReport> verify_files(const std::filesystem::path& install_dir, const Site& site, const CancelFlag& cancel,
                                  const ProgressReporter& reporter, const http::ClientSettings& settings) {
    reporter.report(Phase::connecting());
    if (is_cancelled(cancel)) return cancelled_error();
    auto client = http::build_client(settings, site, cancel);
    if (!client) return std::move(client).error();
    auto manifest = fetch_manifest(*client, site);
    // A fetch that "Отмена" cut short is a cancellation, not a failing site.
    if (!manifest) return is_cancelled(cancel) ? cancelled_error() : std::move(manifest).error();
    const auto& files = manifest->files;

    // The total counts unsafe entries too while done skips them, so done can end below the total.
    const std::uint64_t total = files.size();
    VerifyReport report;
    auto& done = report.checked_count;
    for (const auto& [path, entry] : files) {
        if (is_cancelled(cancel)) return cancelled_error();
        if (is_unsafe_manifest_path(path)) {
            log::verify().warn(UNSAFE_PATH_SKIPPED, log::escaped(path));
            continue;
        }
        const std::filesystem::path target = manifest_target(install_dir, path);
        // Progress shows the count finished before this entry, so the first entry reports 0 of the
        // total.
        reporter.report(Phase::checking(std::string(last_component(path)), done, total));

        const std::string lower = ascii_lowered(path);
        bool skipped = false;
        // One matching suffix is enough; such entries count as checked without touching the disk.
        for (std::string_view suffix : NOT_EXAMINED_SUFFIXES) skipped = skipped || ends_with(lower, suffix);
        if (skipped) {
            ++done;
            continue;
        }

        std::error_code status_error;
        // A failure to read the status answers "not a regular file", so the entry is reported
        // missing.
        const bool is_file = std::filesystem::is_regular_file(target, status_error);

        std::string norm = lower;
        for (char& c : norm)
            if (c == '\\') c = '/';
        // Tested before the size because a switched language differs from the entry's own size and
        // hash. A file that matches no language's copy falls through and is hashed again below.
        if (is_file && (norm == LANGUAGE_SWITCHED[0] || norm == LANGUAGE_SWITCHED[1]) &&
            matches_language_variant(sha256_file(target, cancel), files, path)) {
            ++done;
            continue;
        }

        if (!is_file) {
            log::verify().info(FILE_MISSING, log::escaped(path));
            report.damaged.push_back(path);
            ++done;
            continue;
        }
        std::error_code size_error;
        const std::uint64_t on_disk = std::filesystem::file_size(target, size_error);
        // An unreadable size marks the entry damaged without a log line.
        if (size_error) {
            report.damaged.push_back(path);
            ++done;
            continue;
        }
        // The lowered path is compared as the manifest writes it, so both separator spellings are
        // listed. Either accepted length ends the check without hashing.
        if ((lower == GAME_EXE_PATHS[0] || lower == GAME_EXE_PATHS[1]) &&
            (on_disk == GAME_EXE_LENGTHS[0] || on_disk == GAME_EXE_LENGTHS[1])) {
            ++done;
            continue;
        }
        // Sizes are compared before hashing, so a wrong size never costs a full read.
        if (on_disk != entry.size) {
            log::verify().info(SIZE_MISMATCH, log::escaped(path), on_disk, entry.size);
            report.damaged.push_back(path);
            ++done;
            continue;
        }
        auto hash = sha256_file(target, cancel);
        if (!hash) {
            // A cancellation during hashing also lands here and marks the entry damaged, not
            // ending the walk at once; the check at the top of the next entry then returns
            // cancelled.
            log::verify().warn(READ_FAILED, log::escaped(path), log::escaped(hash.error()));
            report.damaged.push_back(path);
            ++done;
            continue;
        }
        if (!equal_ignoring_ascii_case(*hash, entry.sha256)) {
            log::verify().warn(HASH_MISMATCH, log::escaped(path), *hash, log::escaped(entry.sha256));
            report.damaged.push_back(path);
        }
        ++done;
    }
    return report;
}

}  // namespace vorn
