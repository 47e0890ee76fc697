/*
 * Turns a manifest JSON document into a Manifest by streaming it through the JSON library's event
 * reader, without building a full tree. ManifestReader receives one callback per token, wraps it
 * as an Event, and sends it to the handler for its current state in `where_`; members it does not
 * know are skipped whole. Each manifest and each file entry may be written as an object with named
 * fields or as an array in field order. The first error stops parsing and becomes the only result,
 * with a line and column. fetch_manifest chains request, status check and parse, adding a context
 * to each failure.
 */
#include "core/manifest.h"

#include "core/json_input.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <optional>

namespace vorn {

namespace {

// The wording after "expected" in type and value errors, one constant per shape a value may be
// required to have.
constexpr std::string_view EXPECTED_MANIFEST = "struct Manifest";
constexpr std::string_view EXPECTED_ENTRY = "struct FileEntry";
constexpr std::string_view EXPECTED_MAP = "a map";
constexpr std::string_view EXPECTED_MANIFEST_SEQ = "struct Manifest with 4 elements";
constexpr std::string_view EXPECTED_ENTRY_SEQ = "struct FileEntry with 2 elements";
constexpr std::string_view EXPECTED_U32 = "u32";
constexpr std::string_view EXPECTED_U64 = "u64";
constexpr std::string_view EXPECTED_STRING = "a string";

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", byte);
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

// One reader callback in a single form, so every state handler can switch on `kind`. Only the
// field that matches `kind` is filled.
struct Event {
    enum Kind { Null, Boolean, Signed, Unsigned, Float, String, Key, StartObject, EndObject, StartArray, EndArray };
    explicit Event(Kind k) : kind(k) {}

    Kind kind;
    bool boolean = false;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    // `raw` and `text` point into the library's own strings, so an Event is valid only during the
    // callback that made it. Handlers move `*text` out instead of copying it.
    std::string_view raw;
    std::string* text = nullptr;

    bool is_value() const { return kind != Key && kind != EndObject && kind != EndArray; }

    // What a type error names as found, in the JSON reader's usual words.
    std::string unexpected() const {
        switch (kind) {
            case Null: return "null";
            case Boolean: return fmt::format("boolean `{}`", boolean ? "true" : "false");
            case Signed: return fmt::format("integer `{}`", signed_value);
            case Unsigned: return fmt::format("integer `{}`", unsigned_value);
            case Float: return fmt::format("floating point `{}`", raw);
            case String: return "string " + quote_text(*text);
            case StartObject: return "map";
            case StartArray: return "sequence";
            default: return "unexpected token";
        }
    }
};

// The enumerator order matters twice: each value is the bit index in the seen masks, and the array
// forms cast the element position straight to the field (0 version, 1 total_files, 2 total_size, 3
// files; 0 size, 1 sha256).
enum class ManifestField { Version, TotalFiles, TotalSize, Files, None };
enum class EntryField { Size, Sha256, None };

constexpr std::string_view manifest_field_name(ManifestField field) {
    switch (field) {
        case ManifestField::Version: return "version";
        case ManifestField::TotalFiles: return "total_files";
        case ManifestField::TotalSize: return "total_size";
        case ManifestField::Files: return "files";
        default: return "";
    }
}

// A single-use state machine: construct with the document, then call run once with the same
// document.
class ManifestReader {
public:
    using json = nlohmann::json;

    explicit ManifestReader(std::string_view document) : begin_(document.data()), cursor_(document.data()) {}

    // The tracking iterator is given `cursor_`'s address, which lets `fail` find how far the lexer
    // has read. Strict mode makes text after the top-level value an error, and comments are not
    // accepted.
    Result<Manifest> run(std::string_view document) {
        bool parsed = json::sax_parse(TrackingIterator(&cursor_), TrackingIterator(document.data() + document.size()),
                                      this, json::input_format_t::json, true, false);
        // A handler that returns false also makes sax_parse return false, so `failure_` holds the
        // actual reason whenever there is one.
        if (!parsed || failure_) {
            if (failure_) return std::move(*failure_);
            return Error("JSON reader stopped without a reason");
        }
        return std::move(manifest_);
    }

    bool null() { return handle(Event(Event::Null)); }
    bool boolean(bool value) {
        Event event(Event::Boolean);
        event.boolean = value;
        return handle(event);
    }
    bool number_integer(json::number_integer_t value) {
        Event event(Event::Signed);
        event.signed_value = value;
        return handle(event);
    }
    bool number_unsigned(json::number_unsigned_t value) {
        Event event(Event::Unsigned);
        event.unsigned_value = value;
        return handle(event);
    }
    bool number_float(json::number_float_t, const json::string_t& raw) {
        Event event(Event::Float);
        event.raw = raw;
        return handle(event);
    }
    bool string(json::string_t& value) {
        Event event(Event::String);
        event.text = &value;
        return handle(event);
    }
    bool binary(json::binary_t&) { return fail("binary values are no JSON"); }
    bool start_object(std::size_t) { return handle(Event(Event::StartObject)); }
    bool key(json::string_t& value) {
        Event event(Event::Key);
        event.text = &value;
        return handle(event);
    }
    bool end_object() { return handle(Event(Event::EndObject)); }
    bool start_array(std::size_t) { return handle(Event(Event::StartArray)); }
    bool end_array() { return handle(Event(Event::EndArray)); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // The rest of the library's message carries the position.
        failure_ = Error(std::string(without_library_tag(error.what())));
        return false;
    }

private:
    // Where the next event belongs: before the top value, inside either manifest form, inside the
    // `files` map, inside either entry form, or after the manifest has closed.
    enum class Where { Top, ManifestObject, ManifestArray, Files, EntryObject, EntryArray, Done };

    // `after_number_` is set before dispatch, so `fail` knows whether the lexer has already read
    // one byte past a number.
    bool handle(const Event& event) {
        after_number_ = event.kind == Event::Signed || event.kind == Event::Unsigned || event.kind == Event::Float;
        if (skip_) return skip(event);
        switch (where_) {
            case Where::Top: return top(event);
            case Where::ManifestObject: return manifest_object(event);
            case Where::ManifestArray: return manifest_array(event);
            case Where::Files: return read_manifest_files(event);
            case Where::EntryObject: return entry_object(event);
            case Where::EntryArray: return entry_array(event);
            case Where::Done: break;
        }
        return fail("unexpected JSON value after the manifest");
    }

    // Passes over one whole value of a member that the manifest does not know.
    bool skip(const Event& event) {
        switch (event.kind) {
            case Event::StartObject:
            case Event::StartArray: ++skip_depth_; break;
            case Event::EndObject:
            case Event::EndArray: --skip_depth_; break;
            default: break;
        }
        // For a scalar the skip ends on that event, because the depth is still 0. For an object or
        // array it ends on the closing event that brings the depth back to 0. Keys inside the
        // skipped value never end it.
        if (skip_depth_ == 0 && event.kind != Event::Key) skip_ = false;
        return true;
    }

    // Called after an unknown key, so the next event is the first one of the value to be skipped.
    void start_skip() {
        skip_ = true;
        skip_depth_ = 0;
    }

    bool top(const Event& event) {
        if (event.kind == Event::StartObject) {
            where_ = Where::ManifestObject;
            return true;
        }
        if (event.kind == Event::StartArray) {
            where_ = Where::ManifestArray;
            return true;
        }
        return invalid_type(event, EXPECTED_MANIFEST);
    }

    bool manifest_object(const Event& event) {
        if (event.kind == Event::Key) {
            const std::string& name = *event.text;
            ManifestField field = ManifestField::None;
            if (name == "version") field = ManifestField::Version;
            else if (name == "total_files") field = ManifestField::TotalFiles;
            else if (name == "total_size") field = ManifestField::TotalSize;
            else if (name == "files") field = ManifestField::Files;
            if (field == ManifestField::None) {
                start_skip();
                return true;
            }
            // Example: `files` is field 3, so its bit is 1u << 3 = 8. A second `files` key finds 8
            // already set in `seen_` and fails as a duplicate.
            auto bit = 1u << static_cast<unsigned>(field);
            if (seen_ & bit) return fail(fmt::format("duplicate field `{}`", manifest_field_name(field)));
            seen_ |= bit;
            pending_ = field;
            return true;
        }
        if (event.kind == Event::EndObject) {
            // Only `files` is required in the object form; version, total_files and total_size
            // stay 0 when they are absent.
            if (!(seen_ & (1u << static_cast<unsigned>(ManifestField::Files)))) return fail("missing field `files`");
            where_ = Where::Done;
            return true;
        }
        // Any value event here belongs to the key just read, whose field is in `pending_`.
        return manifest_value(pending_, event, Where::ManifestObject);
    }

    // The array form must have exactly four elements, in field order.
    bool manifest_array(const Event& event) {
        if (event.kind == Event::EndArray) {
            if (index_ < 4) return fail(fmt::format("invalid length 3, expected {}", EXPECTED_MANIFEST_SEQ));
            where_ = Where::Done;
            return true;
        }
        if (index_ >= 4) return fail(fmt::format("trailing elements, expected {}", EXPECTED_MANIFEST_SEQ));
        // The post-increment moves on to the next field even if this element fails, which is
        // harmless because a failure stops parsing.
        return manifest_value(static_cast<ManifestField>(index_++), event, Where::ManifestArray);
    }

    bool manifest_value(ManifestField field, const Event& event, Where parent) {
        switch (field) {
            case ManifestField::Version: {
                auto value = unsigned_value(event, std::numeric_limits<std::uint32_t>::max(), EXPECTED_U32);
                if (!value) return false;
                manifest_.version = static_cast<std::uint32_t>(*value);
                return true;
            }
            case ManifestField::TotalFiles:
            case ManifestField::TotalSize: {
                auto value = unsigned_value(event, std::numeric_limits<std::uint64_t>::max(), EXPECTED_U64);
                if (!value) return false;
                (field == ManifestField::TotalFiles ? manifest_.total_files : manifest_.total_size) = *value;
                return true;
            }
            case ManifestField::Files:
                if (event.kind != Event::StartObject) return invalid_type(event, EXPECTED_MAP);
                // Remembered so the state returns to the form that opened the map: the object form
                // can take more keys, while the array form moves on to its end.
                files_parent_ = parent;
                where_ = Where::Files;
                return true;
            case ManifestField::None: break;
        }
        return fail("unexpected JSON value in the manifest");
    }

    // Inside `files`, each key is a path and the value after it must be an object or an array that
    // opens one entry.
    bool read_manifest_files(const Event& event) {
        switch (event.kind) {
            case Event::Key:
                path_ = std::move(*event.text);
                return true;
            case Event::EndObject:
                where_ = files_parent_;
                return true;
            case Event::StartObject:
                begin_entry();
                where_ = Where::EntryObject;
                return true;
            case Event::StartArray:
                begin_entry();
                where_ = Where::EntryArray;
                return true;
            default: return invalid_type(event, EXPECTED_ENTRY);
        }
    }

    void begin_entry() {
        entry_ = FileEntry{};
        entry_seen_ = 0;
        entry_pending_ = EntryField::None;
        entry_index_ = 0;
    }

    void finish_entry() {
        // A path that appears twice keeps the entry read last. `path_` is moved out here and then
        // reassigned by the next key.
        manifest_.files.insert_or_assign(std::move(path_), std::move(entry_));
        where_ = Where::Files;
    }

    bool entry_object(const Event& event) {
        if (event.kind == Event::Key) {
            const std::string& name = *event.text;
            // Entry keys other than `size` and `sha256` are skipped like unknown manifest keys.
            EntryField field = name == "size" ? EntryField::Size : name == "sha256" ? EntryField::Sha256 : EntryField::None;
            if (field == EntryField::None) {
                start_skip();
                return true;
            }
            auto bit = 1u << static_cast<unsigned>(field);
            if (entry_seen_ & bit) return fail(fmt::format("duplicate field `{}`", field == EntryField::Size ? "size" : "sha256"));
            entry_seen_ |= bit;
            entry_pending_ = field;
            return true;
        }
        if (event.kind == Event::EndObject) {
            // Both entry fields are required in the object form; `size` is checked first, so an
            // entry missing both reports `size`.
            if (!(entry_seen_ & (1u << static_cast<unsigned>(EntryField::Size)))) return fail("missing field `size`");
            if (!(entry_seen_ & (1u << static_cast<unsigned>(EntryField::Sha256)))) return fail("missing field `sha256`");
            finish_entry();
            return true;
        }
        return entry_value(entry_pending_, event);
    }

    // The array form is `[size, sha256]`; fewer than two elements report the count actually read.
    bool entry_array(const Event& event) {
        if (event.kind == Event::EndArray) {
            if (entry_index_ < 2) return fail(fmt::format("invalid length {}, expected {}", entry_index_, EXPECTED_ENTRY_SEQ));
            finish_entry();
            return true;
        }
        if (entry_index_ >= 2) return fail(fmt::format("trailing elements, expected {}", EXPECTED_ENTRY_SEQ));
        return entry_value(static_cast<EntryField>(entry_index_++), event);
    }

    bool entry_value(EntryField field, const Event& event) {
        if (field == EntryField::Size) {
            auto value = unsigned_value(event, std::numeric_limits<std::uint64_t>::max(), EXPECTED_U64);
            if (!value) return false;
            entry_.size = *value;
            return true;
        }
        if (field == EntryField::Sha256) {
            if (event.kind != Event::String) return invalid_type(event, EXPECTED_STRING);
            entry_.sha256 = std::move(*event.text);
            return true;
        }
        return fail("unexpected JSON value in a file entry");
    }

    // Accepts an integer token from 0 to `max`. Example: version 4294967296 is Unsigned but above
    // the u32 maximum, so it fails as "invalid value: integer `4294967296`, expected u32". A value
    // of -5 is Signed and fails the same way, while 1.5 is a Float and fails as "invalid type".
    std::optional<std::uint64_t> unsigned_value(const Event& event, std::uint64_t max, std::string_view expected) {
        if (event.kind == Event::Unsigned) {
            if (event.unsigned_value <= max) return event.unsigned_value;
        } else if (event.kind == Event::Signed) {
            // Only "-0" reaches here without a sign to reject.
            if (event.signed_value >= 0 && static_cast<std::uint64_t>(event.signed_value) <= max)
                return static_cast<std::uint64_t>(event.signed_value);
        } else {
            invalid_type(event, expected);
            return std::nullopt;
        }
        // Reached only for an integer that is out of range; every other kind has already failed as
        // an invalid type.
        fail(fmt::format("invalid value: {}, expected {}", event.unexpected(), expected));
        return std::nullopt;
    }

    bool invalid_type(const Event& event, std::string_view expected) {
        return fail(fmt::format("invalid type: {}, expected {}", event.unexpected(), expected));
    }

    // Records the first failure with its position and returns false, so the handler's result stops
    // sax_parse.
    bool fail(std::string message) {
        // The lexer has taken the bytes up to the end of the current token (and
        // at most one more); lines and columns count from 1.
        std::size_t offset = static_cast<std::size_t>(cursor_ - begin_);
        // A number ends only at the byte after it, which the lexer has taken too.
        if (after_number_ && offset > 0 && std::string_view("0123456789.eE+-").find(begin_[offset - 1]) == std::string_view::npos)
            --offset;
        const TextPosition at = position_after(std::string_view(begin_, offset), offset);
        failure_ = Error(fmt::format("{} at line {} column {}", message, at.line, at.column));
        return false;
    }

    // `begin_` stays at the document start, and `cursor_` is advanced by the tracking iterator as
    // the lexer reads.
    const char* begin_;
    const char* cursor_;
    Manifest manifest_;
    std::optional<Error> failure_;
    bool after_number_ = false;

    // The parse state; it is reset only for each file entry, by begin_entry.
    Where where_ = Where::Top;
    Where files_parent_ = Where::ManifestObject;
    bool skip_ = false;
    std::size_t skip_depth_ = 0;
    // Bit masks of the manifest fields and of the current entry's fields already read, used to
    // reject duplicates and to find missing required fields.
    unsigned seen_ = 0;
    ManifestField pending_ = ManifestField::None;
    int index_ = 0;

    std::string path_;
    FileEntry entry_;
    unsigned entry_seen_ = 0;
    EntryField entry_pending_ = EntryField::None;
    int entry_index_ = 0;
};

}  // namespace

std::string manifest_url(const Site& site) { return site.url(MANIFEST_PATH); }

Result<Manifest> parse_manifest(std::string_view document) {
    // Any std::exception thrown while reading is turned into an Error with its message, so callers
    // get only a Result.
    try {
        ManifestReader reader(document);
        return reader.run(document);
    } catch (const std::exception& error) {
        return Error(error.what());
    }
}

Result<Manifest> read_manifest_response(http::Response response) {
    return response.json(parse_manifest, MAX_MANIFEST_BYTES);
}

// Each stage's failure is wrapped in its own context. The request and status contexts name the
// URL; the parse context takes no argument.
Result<Manifest> fetch_manifest(const http::Client& client, const Site& site) {
    const std::string url = manifest_url(site);
    auto sent = client.get(url).send();
    if (!sent) return std::move(sent).error().context(MANIFEST_REQUEST_FAILED, url);
    auto checked = std::move(*sent).error_for_status();
    if (!checked) return std::move(checked).error().context(MANIFEST_BAD_STATUS, url);
    auto manifest = read_manifest_response(std::move(*checked));
    if (!manifest) return std::move(manifest).error().context(MANIFEST_PARSE_FAILED);
    return manifest;
}

}  // namespace vorn
