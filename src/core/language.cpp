#include "core/language.h"

#include "core/utf8_path.h"
#include "platform/files.h"
#include "platform/platform.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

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

Error io_error(int err) { return Error::from_errno(err != 0 ? err : EIO); }

// The whole file. The size is asked first so that a folder or a special file
// is an error instead of reading back as empty content.
Result<std::string> read_whole(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return Error::from_code(ec);
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return io_error(errno);
    std::string data(static_cast<std::size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) return io_error(errno);
    // Whatever was appended while we read is part of the file too.
    char more[4096];
    while (in.read(more, sizeof more) || in.gcount() > 0) data.append(more, static_cast<std::size_t>(in.gcount()));
    return data;
}

// The temporary file is the launcher's own: whatever holds its name (a copy
// left by an earlier switch, a link, a second name of another file) is
// removed, and the file is made new, so the bytes never land anywhere else.
Result<void> write_new(const fs::path& path, std::string_view data) {
    if (auto removed = platform::remove_file(path); !removed && !removed.error().is_not_found()) return removed;
    auto file = platform::OutputFile::create_new(path);
    if (!file) return std::move(file).error();
    if (auto written = file->write(data); !written) return written;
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

        Result<std::string> wanted = read_whole(source);
        if (!wanted) return std::move(wanted).error();

        Result<std::string> current = read_whole(destination);
        if (current && *current == *wanted) continue;

        fs::path temporary = destination;
        temporary.replace_extension(path_from_utf8(TEMP_EXTENSION));
        if (Result<void> written = write_new(temporary, *wanted); !written) return written;

        if (auto renamed = platform::rename_replace(temporary, destination); !renamed) return renamed;
    }
    return ok();
}

std::optional<GameLanguage> detect_language(const fs::path& system_dir) {
    Result<std::string> current = read_whole(system_dir / path_from_utf8(LOCALIZATION_INI));
    if (!current) return std::nullopt;
    for (GameLanguage language : {GameLanguage::Ru, GameLanguage::En}) {
        Result<std::string> variant = read_whole(lang_file_path(system_dir, language, LOCALIZATION_INI));
        if (variant && *variant == *current) return language;
    }
    return std::nullopt;
}

}  // namespace vorn
