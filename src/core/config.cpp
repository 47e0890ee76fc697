/*
 * Reads and writes launcher.json. parse_config feeds the bytes through nlohmann's SAX reader into
 * ConfigHandler, using a TrackingIterator so that its own errors can name the line and column of
 * the last byte read. Fields the bytes leave out keep the values of Config::default_config.
 * config_text writes a fixed five-line form by hand, and save replaces the file with that text.
 * load and load_quiet fall back to the defaults on any failure and differ only in whether they
 * warn.
 */
#include "core/config.h"

#include "core/json_input.h"
#include "core/log.h"
#include "core/utf8_path.h"
#include "platform/platform.h"

#include <nlohmann/json.hpp>

#include <array>
#include <new>

namespace vorn {
namespace {

constexpr std::string_view CONFIG_FILE_NAME = "launcher.json";
// Takes the path and then the reason, in that order.
constexpr char CONFIG_MALFORMED[] = "config at {} is malformed ({}); using defaults";
constexpr std::string_view DEFAULT_LANGUAGE = "ru";
constexpr std::string_view INVALID_PATH_TEXT = "path contains invalid UTF-8 characters";
constexpr std::string_view INVALID_LANGUAGE_TEXT = "language contains invalid UTF-8 characters";
// Named as the expected value in type and length errors at the top level.
constexpr std::string_view RECORD_NAME = "struct Config";
// Far above any real settings file; a link to a device or a huge file must
// not cost the start-up its memory or its time.
constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(HEX[c >> 4]);
                    out.push_back(HEX[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

enum class Field { InstallDir, GameExe, Language };
// The order must match the first three Target values, because key() and next_target cast a field
// index straight into a Target.
constexpr std::array<std::string_view, 3> FIELD_NAMES = {"install_dir", "game_exe", "language"};

// Builds a Config from the reader's events, field by field. Returns false from
// an event to stop the reader at the first problem.
class ConfigHandler {
public:
    using json = nlohmann::json;

    std::optional<std::filesystem::path> install_dir;
    // Set for a null as well as for a string, so parse_config copies game_exe only when the field
    // appeared.
    bool has_game_exe = false;
    std::optional<std::filesystem::path> game_exe;
    std::optional<std::string> language;

    std::string error;      // our own problem, without a position
    std::string json_error; // the reader's message, position included

    // Every scalar event goes through scalar() with a description for error messages; only null
    // and string are told apart from the other kinds.
    bool null() { return scalar("null", Kind::Null, {}); }
    bool boolean(bool value) { return scalar(fmt::format("boolean `{}`", value), Kind::Other, {}); }
    bool number_integer(json::number_integer_t value) {
        return scalar(fmt::format("integer `{}`", value), Kind::Other, {});
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return scalar(fmt::format("integer `{}`", value), Kind::Other, {});
    }
    // Described by its source text rather than the parsed number, so the message shows what the
    // file held.
    bool number_float(json::number_float_t, const json::string_t& text) {
        return scalar(fmt::format("floating point `{}`", text), Kind::Other, {});
    }
    // The description is built before value is moved into scalar(), and it quotes the string with
    // the same escaping the saved file uses.
    bool string(json::string_t& value) {
        std::string description = fmt::format("string {}", quoted(value));
        return scalar(description, Kind::String, std::move(value));
    }
    bool binary(json::binary_t&) { return scalar("byte array", Kind::Other, {}); }

    // Only the top-level value may be an object or an array; a container under a known field is a
    // type error, and one under an unknown key is skipped whole.
    bool start_object(std::size_t) { return open(Form::Object, "map"); }
    bool start_array(std::size_t) { return open(Form::Array, "sequence"); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Keys inside a skipped value are ignored. Otherwise a known name becomes the target of the
    // next value and is marked seen, and a second use of it fails. Any other name sets Skip.
    bool key(json::string_t& name) {
        if (skip_depth_ > 0) return true;
        pending_ = Target::Skip;
        for (size_t i = 0; i < FIELD_NAMES.size(); ++i) {
            if (name != FIELD_NAMES[i]) continue;
            if (seen_[i]) return fail(fmt::format("duplicate field `{}`", name));
            seen_[i] = true;
            pending_ = static_cast<Target>(i);
        }
        return true;
    }

    // Returning false makes sax_parse return false; a non-empty json_error is how parse_config
    // tells a syntax error from one of the handler's own.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // The rest of the library's message names the problem and where it is.
        json_error = std::string(without_library_tag(e.what()));
        return false;
    }

private:
    enum class Form { None, Object, Array };
    enum class Kind { Null, String, Other };
    enum class Target { InstallDir, GameExe, Language, Skip, Top, Element };

    Form form_ = Form::None;
    size_t depth_ = 0;       // nesting depth of the record's own value
    size_t skip_depth_ = 0;  // nesting depth inside a skipped value
    Target pending_ = Target::Top;
    // Top-level array elements taken so far, which is also the index of the field the next element
    // fills.
    size_t elements_ = 0;
    // Fields an object has already named, indexed like FIELD_NAMES.
    std::array<bool, 3> seen_ = {false, false, false};

    static std::string quoted(const std::string& value) {
        std::string out;
        append_json_string(out, value);
        return out;
    }

    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }

    // Which field the next value belongs to, deciding array positions here.
    std::optional<Target> next_target() {
        // Before the record opens, any value is the record itself. In an array, element i fills
        // field i: ["D:/g", null] sets install_dir and then game_exe. A fourth element gives
        // nullopt, which callers turn into the too-long error.
        if (depth_ == 0) return Target::Top;
        if (form_ == Form::Object) return pending_;
        if (elements_ == FIELD_NAMES.size()) return std::nullopt;
        return static_cast<Target>(elements_++);
    }

    // The system calls end a name at its first NUL, so such a path would
    // name some other file than the one written.
    bool usable_path(const std::string& description, const std::string& value) {
        if (value.find('\0') == std::string::npos) return true;
        return fail(fmt::format("invalid value: {}, expected a path without NUL characters", description));
    }

    bool type_error(const std::string& unexpected, std::string_view expected) {
        return fail(fmt::format("invalid type: {}, expected {}", unexpected, expected));
    }

    static std::string_view expected_for(Target target) {
        switch (target) {
            case Target::InstallDir:
            case Target::Language: return "a string";
            case Target::GameExe: return "a string or null";
            default: return RECORD_NAME;
        }
    }

    // value carries text only for Kind::String; the other kinds pass an empty string.
    bool scalar(const std::string& description, Kind kind, std::string value) {
        if (skip_depth_ > 0) return true;
        auto target = next_target();
        if (!target) return fail(too_long());
        switch (*target) {
            case Target::Skip: return true;
            case Target::InstallDir:
                if (kind != Kind::String) return type_error(description, expected_for(*target));
                if (!usable_path(description, value)) return false;
                install_dir = path_from_utf8(value);
                return true;
            case Target::GameExe:
                if (kind == Kind::Null) {
                    has_game_exe = true;
                    game_exe.reset();
                    return true;
                }
                if (kind != Kind::String) return type_error(description, expected_for(*target));
                if (!usable_path(description, value)) return false;
                has_game_exe = true;
                game_exe = path_from_utf8(value);
                return true;
            case Target::Language:
                if (kind != Kind::String) return type_error(description, expected_for(*target));
                // language is kept as given; the NUL check applies only to the two paths.
                language = std::move(value);
                return true;
            // A scalar as the whole document lands here, as in 42 giving "invalid type: integer
            // `42`, expected struct Config".
            default: return type_error(description, RECORD_NAME);
        }
    }

    // Inside a skipped value each nested container only deepens the skip. The first container
    // becomes the record, a container under an unknown key starts a skip, and a container for a
    // field is a type error naming it map or sequence.
    bool open(Form form, std::string_view description) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        auto target = next_target();
        if (!target) return fail(too_long());
        if (*target == Target::Top) {
            form_ = form;
            depth_ = 1;
            return true;
        }
        if (*target == Target::Skip) {
            skip_depth_ = 1;
            return true;
        }
        return type_error(std::string(description), expected_for(*target));
    }

    // Closes one level of a skipped value, or else the record's own object or array, which returns
    // depth_ to 0.
    bool close() {
        if (skip_depth_ > 0) --skip_depth_;
        else depth_ = 0;
        return true;
    }

    // Both counts are the field count, so the text reads "more than 3 elements ... at most 3
    // elements".
    static std::string too_long() {
        return fmt::format("invalid length: more than {} elements, expected an array of at most {} elements for {}",
                           FIELD_NAMES.size(), FIELD_NAMES.size(), RECORD_NAME);
    }
};

// "line L, column C" of the last byte the reader took, counted from 1.
std::string position_text(std::string_view bytes, size_t read) {
    // The last byte taken sits after the first read - 1 bytes; adding 1 makes its column count
    // from 1. A read of 0 points at the very start.
    const size_t last = read == 0 ? 0 : read - 1;
    const TextPosition before_last = position_after(bytes, last);
    return fmt::format("line {}, column {}", before_last.line, before_last.column + 1);
}

Config load_from_file(bool warn) {
    auto path = config_dir() / CONFIG_FILE_NAME;
    auto bytes = platform::read_file(path, MAX_CONFIG_BYTES);
    if (!bytes) {
        // Missing or unreadable stays silent; something that is there but can
        // never be a settings file is worth telling the user about.
        const Error& error = bytes.error();
        // Only these two errors warn; any other read failure, such as a missing file, gives the
        // defaults silently.
        if (warn && (error.is(std::errc::file_too_large) || error.is(std::errc::invalid_argument)))
            log::config().warn(CONFIG_MALFORMED, log::escaped(path_display(path)), error);
        return Config::default_config();
    }
    auto parsed = parse_config(*bytes);
    if (parsed) return std::move(parsed).value();
    // The parse error is escaped before logging, just as the path is.
    if (warn) log::config().warn(CONFIG_MALFORMED, log::escaped(path_display(path)), log::escaped(parsed.error()));
    return Config::default_config();
}

}  // namespace

// Both folders must resolve; if either fails, even though only the roaming one is used, the
// settings go in the current folder.
std::filesystem::path config_dir() {
    auto roaming = platform::known_folder(platform::KnownFolder::RoamingAppData);
    auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
    if (!roaming || !local) return ".";
    return *roaming / "VORN" / "config";
}

Config Config::default_config() {
    auto profile = platform::known_folder(platform::KnownFolder::Profile);
    std::filesystem::path base = profile ? *profile : std::filesystem::path(".");
    return Config{base / "VORN", std::nullopt, std::string(DEFAULT_LANGUAGE)};
}

Result<Config> parse_config(std::string_view bytes) {
    // The reader would skip a byte-order mark on its own; the file format has none.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        return Error::format("unexpected byte-order mark at line 1, column 1; expected a JSON value");
    ConfigHandler handler;
    const char* cursor = bytes.data();
    // first is built over &cursor, and cursor's distance from the start serves below as the count
    // of bytes read.
    TrackingIterator first(&cursor);
    TrackingIterator last(bytes.data() + bytes.size());
    bool parsed = false;
    // Exceptions thrown while reading become errors; bad_alloc gets a fixed message of its own.
    try {
        parsed = nlohmann::json::sax_parse(first, last, &handler);
    } catch (const std::bad_alloc&) {
        return Error("out of memory while reading the settings");
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    // With json_error set, the reader's text already holds its position; otherwise the handler
    // stopped with its own message, and the position comes from how far cursor got.
    if (!parsed) {
        if (!handler.json_error.empty()) return Error(handler.json_error);
        return Error::format("{} at {}", handler.error,
                             position_text(bytes, static_cast<size_t>(cursor - bytes.data())));
    }
    // Omitted fields keep the defaults: ["D:/x"] changes only install_dir and leaves game_exe
    // unset and language "ru".
    Config config = Config::default_config();
    if (handler.install_dir) config.install_dir = std::move(*handler.install_dir);
    if (handler.has_game_exe) config.game_exe = std::move(handler.game_exe);
    if (handler.language) config.language = std::move(*handler.language);
    return config;
}

Result<std::string> config_text(const Config& config) {
    // Every text is checked before anything is written, so a failure returns no partial text.
    auto install_dir = path_to_utf8(config.install_dir);
    if (!install_dir) return Error(std::string(INVALID_PATH_TEXT));
    std::optional<std::string> game_exe;
    if (config.game_exe) {
        game_exe = path_to_utf8(*config.game_exe);
        if (!game_exe) return Error(std::string(INVALID_PATH_TEXT));
    }
    if (!is_valid_utf8(config.language)) return Error(std::string(INVALID_LANGUAGE_TEXT));
    // With install_dir C:/G, no game_exe and language ru, this builds {\n  "install_dir":
    // "C:/G",\n  "game_exe": null,\n  "language": "ru"\n}.
    std::string text = "{\n  \"install_dir\": ";
    append_json_string(text, *install_dir);
    text += ",\n  \"game_exe\": ";
    // An absent game_exe is written as null, which parse_config reads back as absent, so a round
    // trip keeps it.
    if (game_exe) append_json_string(text, *game_exe);
    else text += "null";
    text += ",\n  \"language\": ";
    append_json_string(text, config.language);
    text += "\n}";
    return text;
}

Config Config::load() { return load_from_file(true); }

Config Config::load_quiet() { return load_from_file(false); }

Result<void> Config::save() const {
    auto path = config_dir() / CONFIG_FILE_NAME;
    std::error_code ec;
    // An existing folder is not an error here; any failure stops the save before the file is
    // touched.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error::from_code(ec);
    auto text = config_text(*this);
    if (!text) return std::move(text).error();
    // Written beside the old file and renamed over it: a save cut short
    // leaves the previous settings, never a truncated file.
    return platform::replace_file_contents(path, *text);
}

}  // namespace vorn
