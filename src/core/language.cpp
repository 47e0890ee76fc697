#include "core/language.h"

#include "core/utf8_path.h"
#include "platform/files.h"
#include "platform/platform.h"

#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CODE_RU = "ru";
constexpr std::string_view CODE_EN = "en";
constexpr std::string_view NAME_RU = "русский";
constexpr std::string_view NAME_EN = "English";
constexpr std::string_view LANG_DIR = "lang";
constexpr std::string_view TEMP_EXTENSION = ".lang-tmp";
constexpr std::string_view MISSING_VARIANT = "нет файла {}";

// Length in bytes of the Unicode white space character that `text` starts
// with, or 0. The settings file is hand-editable, so a no-break or ideographic
// space around the code counts as white space just like a blank.
std::size_t leading_space(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && at(1) == 0x80) {
        const auto b2 = at(2);
        if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::size_t trailing_space(std::string_view text) {
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
        std::string_view tail = text.substr(text.size() - len);
        if (leading_space(tail) == len) return len;
    }
    return 0;
}

std::string_view trim_space(std::string_view text) {
    while (std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

// The files can be of any size, up to gigabytes in a damaged client, so they
// are compared and copied in pieces of this size and never held whole.
constexpr std::size_t PIECE_SIZE = 1024 * 1024;

// A regular file opened for one pass, with its size. The size is asked first
// so that a folder or a special file is an error instead of reading back as
// empty content, and a pipe is never opened.
Result<platform::InputFile> open_regular(const fs::path& path, std::uintmax_t& size) {
    std::error_code ec;
    size = fs::file_size(path, ec);
    if (ec) return Error::from_code(ec);
    return platform::InputFile::open_sequential(path);
}

// Fills `buffer` but at the end of the file; the count read.
Result<std::size_t> read_piece(platform::InputFile& file, std::span<char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto n = file.read(buffer.subspan(filled));
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        filled += *n;
    }
    return filled;
}

// Whether `other` holds exactly the bytes of `source`. Files of different
// lengths differ without a byte being read. An error of `source` is the
// answer; an `other` that cannot be read simply differs.
Result<bool> same_content(const fs::path& source, const fs::path& other) {
    std::uintmax_t source_size = 0;
    std::uintmax_t other_size = 0;
    auto source_file = open_regular(source, source_size);
    if (!source_file) return std::move(source_file).error();
    auto other_file = open_regular(other, other_size);
    if (!other_file || other_size != source_size) return false;
    std::vector<char> source_piece(PIECE_SIZE);
    std::vector<char> other_piece(PIECE_SIZE);
    for (;;) {
        auto source_count = read_piece(*source_file, source_piece);
        if (!source_count) return std::move(source_count).error();
        auto other_count = read_piece(*other_file, other_piece);
        if (!other_count || *other_count != *source_count) return false;
        if (*source_count == 0) return true;
        if (std::memcmp(source_piece.data(), other_piece.data(), *source_count) != 0) return false;
    }
}

// The temporary file is the launcher's own: whatever holds its name (a copy
// left by an earlier switch, a link, a second name of another file) is
// removed, and the file is made new, so the bytes never land anywhere else.
Result<void> copy_to_new(const fs::path& source, const fs::path& path) {
    std::uintmax_t size = 0;
    auto input = open_regular(source, size);
    if (!input) return std::move(input).error();
    if (auto removed = platform::remove_file(path); !removed && !removed.error().is_not_found()) return removed;
    auto file = platform::OutputFile::create_new(path);
    if (!file) return std::move(file).error();
    std::vector<char> piece(PIECE_SIZE);
    for (;;) {
        auto count = read_piece(*input, piece);
        if (!count) return std::move(count).error();
        if (*count == 0) break;
        if (auto written = file->write(std::span<const char>(piece.data(), *count)); !written) return written;
    }
    return file->close();
}

}  // namespace

std::string_view language_code(GameLanguage language) { return language == GameLanguage::En ? CODE_EN : CODE_RU; }

std::string_view language_name(GameLanguage language) { return language == GameLanguage::En ? NAME_EN : NAME_RU; }

GameLanguage language_from_code(std::string_view code) {
    std::string_view trimmed = trim_space(code);
    if (trimmed.size() == 2 && (trimmed[0] == 'e' || trimmed[0] == 'E') && (trimmed[1] == 'n' || trimmed[1] == 'N'))
        return GameLanguage::En;
    return GameLanguage::Ru;
}

fs::path lang_file_path(const fs::path& dir, GameLanguage language, std::string_view file) {
    return dir / path_from_utf8(LANG_DIR) / path_from_utf8(language_code(language)) / path_from_utf8(file);
}

Result<void> apply_language(const fs::path& system_dir, GameLanguage language) {
    for (std::string_view file : LANGUAGE_FILES) {
        fs::path source = lang_file_path(system_dir, language, file);
        std::error_code ec;
        if (!fs::is_regular_file(source, ec))
            return Error(fmt::format(MISSING_VARIANT, path_display(source)),
                         std::make_error_code(std::errc::no_such_file_or_directory));
    }

    for (std::string_view file : LANGUAGE_FILES) {
        fs::path source = lang_file_path(system_dir, language, file);
        fs::path destination = system_dir / path_from_utf8(file);

        Result<bool> unchanged = same_content(source, destination);
        if (!unchanged) return std::move(unchanged).error();
        if (*unchanged) continue;

        fs::path temporary = destination;
        temporary.replace_extension(path_from_utf8(TEMP_EXTENSION));
        if (Result<void> written = copy_to_new(source, temporary); !written) return written;
        if (Result<void> renamed = platform::rename_replace(temporary, destination); !renamed) return renamed;
    }
    return ok();
}

std::optional<GameLanguage> detect_language(const fs::path& system_dir) {
    const fs::path current = system_dir / path_from_utf8(LOCALIZATION_INI);
    for (GameLanguage language : {GameLanguage::Ru, GameLanguage::En}) {
        Result<bool> same = same_content(lang_file_path(system_dir, language, LOCALIZATION_INI), current);
        if (same && *same) return language;
    }
    return std::nullopt;
}

}  // namespace vorn
