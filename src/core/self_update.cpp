/*
 * Checks a site for a newer launcher, downloads and verifies it, then hands over to a helper that
 * swaps the file and restarts. check_for_update first clears leftover update files, picks a
 * per-process target name and asks the platform whether it can replace and start from that folder.
 * fetch_update then reads the version record (parsed event by event by InfoReader), compares
 * versions and insists on a digest. download_update streams the file under a lock and checks its
 * size, SHA-256 and program header. Only then does replace_and_start run and the process exit. Any
 * failure logs and returns, keeping the current launcher and removing an update file it made.
 */
#include "core/self_update.h"

#include "core/executable_image.h"
#include "core/json_input.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/utf8_path.h"
#include "platform/platform.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace vorn {
namespace fs = std::filesystem;

namespace {

// Type names shown in the error messages for a wrong top-level value and for an array of the wrong
// length.
constexpr std::string_view RECORD_NAME = "struct RemoteLauncherInfo";
constexpr std::string_view RECORD_SEQ_NAME = "struct RemoteLauncherInfo with 4 elements";
constexpr std::string_view EXPECTED_STRING = "a string";
// The array form of the record holds 2 to 4 elements in Field order: version and download_url,
// then optionally sha256 and changelog.
constexpr std::size_t MIN_ELEMENTS = 2;
constexpr std::size_t MAX_ELEMENTS = 4;

// Formatted with the update file as {0} and the executable as {1}. The command waits about a
// second, moves the update over the executable, then starts the executable path.
constexpr std::string_view SWAP_COMMAND_TEMPLATE =
    "timeout /t 1 /nobreak >nul & move /y \"{0}\" \"{1}\" >nul & start \"\" \"{1}\"";
// /S makes cmd strip only the outer pair of quotes around the /C command, so the quoted paths
// inside it stay intact.
constexpr std::string_view INTERPRETER_ARGUMENTS_TEMPLATE = "/S /C \"{}\"";

// The code point that starts at `text[i]` and its length; none for a byte
// that starts no well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t i) {
    // Precondition: i < text.size().
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    // The lead-byte ranges leave out C0, C1 and everything above F4. The whole sequence is then
    // handed to is_valid_utf8.
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1F;
    else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0F;
    else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07;
    else return std::nullopt;
    // The length is checked before substr, so a lead byte too near the end, with fewer bytes than
    // it needs, yields none.
    if (text.size() - i < len || !is_valid_utf8(text.substr(i, len))) return std::nullopt;
    // For example, E2 80 A8 starts with cp = 0x2. It becomes (0x2 << 6) | 0x00 = 0x80, then (0x80
    // << 6) | 0x28 = 0x2028.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return std::pair<char32_t, std::size_t>{cp, len};
}

// Exactly the code points of Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text) {
    // Stops at the first byte that is not white space or does not decode, so malformed bytes at
    // the ends are kept.
    while (!text.empty()) {
        auto front = decode_at(text, 0);
        if (!front || !is_unicode_space(front->first)) break;
        text.remove_prefix(front->second);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Steps back over at most three continuation bytes to find where the last code point
        // starts; `start > 0` keeps the index inside the text.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto back = decode_at(text, start);
        // If the sequence found does not end exactly at the text's end, for example because there
        // are stray continuation bytes, trimming stops.
        if (!back || start + back->second != text.size() || !is_unicode_space(back->first)) break;
        text.remove_suffix(back->second);
    }
    return text;
}

// An unsigned 32-bit decimal: an optional "+", then one or more ASCII digits.
std::optional<std::uint32_t> parse_u32(std::string_view piece) {
    // One "+" is allowed; "+" on its own leaves nothing and gives none.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the value is at most 0xFFFFFFFF before the next multiply
        // and never overflows 64 bits. "4294967296" fails at its last digit.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Quotes a found string for a type error, escaping only quote and backslash.
std::string quote_json_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The order matches the array element order. next_slot casts an element index to Field, and seen_
// is indexed by it.
enum class Field { Version, DownloadUrl, Sha256, Changelog };

constexpr std::string_view field_name(Field field) {
    switch (field) {
        case Field::Version: return "version";
        case Field::DownloadUrl: return "download_url";
        case Field::Sha256: return "sha256";
        case Field::Changelog: return "changelog";
    }
    return "";
}

std::optional<Field> field_for_key(std::string_view key) {
    for (Field field : {Field::Version, Field::DownloadUrl, Field::Sha256, Field::Changelog})
        if (key == field_name(field)) return field;
    return std::nullopt;
}

// Only these two fields must be present and may not be null.
bool is_required(Field field) { return field == Field::Version || field == Field::DownloadUrl; }

// Reads the record from the JSON reader's events. Values of unknown keys and
// of surplus array elements are skipped by depth, so nothing of them is kept.
class InfoReader {
public:
    using json = nlohmann::json;

    // strict=true makes trailing text after the record a parse error; the last argument leaves
    // comments unaccepted. Any exception thrown while parsing becomes an Error.
    Result<RemoteLauncherInfo> run(std::string_view document) {
        bool parsed = false;
        try {
            parsed = json::sax_parse(document.begin(), document.end(), this, json::input_format_t::json, true, false);
        } catch (const std::exception& e) {
            return Error(e.what());
        }
        // A handler that returned false also makes sax_parse return false, so the stored failure,
        // the first one, is reported before the generic message.
        if (failure_) return std::move(*failure_);
        if (!parsed || !done_) return Error("the JSON reader stopped without a reason");
        return std::move(info_);
    }

    // Only null passes is_null, so value() can accept it for an optional field.
    bool null() { return value("null", nullptr, true); }
    bool boolean(bool v) { return value(fmt::format("boolean `{}`", v ? "true" : "false"), nullptr); }
    bool number_integer(json::number_integer_t v) { return value(fmt::format("integer `{}`", v), nullptr); }
    bool number_unsigned(json::number_unsigned_t v) { return value(fmt::format("integer `{}`", v), nullptr); }
    bool number_float(json::number_float_t, const json::string_t& raw) {
        return value(fmt::format("floating point `{}`", raw), nullptr);
    }
    // Passes the string itself so that value() can move it into the record.
    bool string(json::string_t& v) { return value(std::string(), &v); }
    bool binary(json::binary_t&) { return fail(Error("binary values are no JSON")); }

    bool start_object(std::size_t) {
        // Inside a skipped value, every nested container just deepens the skip count.
        if (skip_depth_ > 0) return ++skip_depth_, true;
        switch (where_) {
            // The first container at the top decides between the object form and the array form.
            case Where::Top: where_ = Where::Object; return true;
            case Where::Object:
            // A container as a field value is skipped when no field takes it, and is a type error
            // otherwise.
            case Where::Array: return container_value("map");
            case Where::Done: break;
        }
        return fail(Error("unexpected value after the record"));
    }
    bool start_array(std::size_t) {
        if (skip_depth_ > 0) return ++skip_depth_, true;
        switch (where_) {
            case Where::Top: where_ = Where::Array; return true;
            case Where::Object:
            case Where::Array: return container_value("sequence");
            case Where::Done: break;
        }
        return fail(Error("unexpected value after the record"));
    }
    bool end_object() {
        if (skip_depth_ > 0) return close_skipped();
        // Only version and download_url are demanded here; sha256 and changelog may be absent.
        for (Field field : {Field::Version, Field::DownloadUrl})
            if (!seen(field)) return fail(Error::format("missing field `{}`", field_name(field)));
        return finish();
    }
    bool end_array() {
        if (skip_depth_ > 0) return close_skipped();
        // elements_ counts every element, surplus ones included, so an array of five gives
        // "invalid length 5".
        if (elements_ < MIN_ELEMENTS || elements_ > MAX_ELEMENTS)
            return fail(Error::format("invalid length {}, expected {}", elements_, RECORD_SEQ_NAME));
        return finish();
    }
    bool key(json::string_t& k) {
        if (skip_depth_ > 0) return true;
        auto field = field_for_key(k);
        if (!field) {
            // For an unknown key, skip_next_ drops the value that follows it.
            pending_ = std::nullopt;
            skip_next_ = true;
            return true;
        }
        // seen_ is set when a field's value arrives, so a key that repeats an earlier field fails
        // here.
        if (seen(*field)) return fail(Error::format("duplicate field `{}`", field_name(*field)));
        pending_ = field;
        return true;
    }
    // The library's message is passed through without_library_tag before it becomes the failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        return fail(Error(std::string(without_library_tag(error.what()))));
    }

private:
    enum class Where { Top, Object, Array, Done };

    // Keeps only the first failure; returning false makes the reader stop.
    bool fail(Error error) {
        if (!failure_) failure_ = std::move(error);
        return false;
    }

    bool finish() {
        where_ = Where::Done;
        done_ = true;
        return true;
    }

    bool seen(Field field) const { return seen_[static_cast<std::size_t>(field)]; }

    // The field that the next value in the current container belongs to; none
    // when the value is to be skipped.
    std::optional<Field> next_slot() {
        if (where_ == Where::Object) {
            if (skip_next_) {
                skip_next_ = false;
                return std::nullopt;
            }
            return pending_;
        }
        // Every array element is counted. Indexes 0 to 3 map to the Fields in order; index 4 and
        // above are skipped.
        std::size_t index = elements_++;
        if (index >= MAX_ELEMENTS) return std::nullopt;
        return static_cast<Field>(index);
    }

    // `found` describes a scalar for a type error; `text` is set for strings.
    bool value(std::string found, json::string_t* text, bool is_null = false) {
        if (skip_depth_ > 0) return true;
        // A scalar where the record should be means the whole document is of the wrong type; a
        // string is shown quoted.
        if (where_ == Where::Top)
            return fail(Error::format("invalid type: {}, expected {}",
                                      text != nullptr ? "string " + quote_json_text(*text) : found, RECORD_NAME));
        if (where_ == Where::Done) return fail(Error("unexpected value after the record"));
        auto slot = next_slot();
        if (!slot) return true;
        // Marked as seen before the type check, so a null optional field still counts for the
        // duplicate-key check.
        seen_[static_cast<std::size_t>(*slot)] = true;
        if (text != nullptr) {
            store(*slot, std::move(*text));
            return true;
        }
        // A null for sha256 or changelog leaves that member as it was.
        if (is_null && !is_required(*slot)) return true;
        return fail(Error::format("invalid type: {}, expected {}", found, EXPECTED_STRING));
    }

    bool container_value(std::string_view found) {
        auto slot = next_slot();
        if (!slot) {
            // The count of 1 stands for the container just opened; close_skipped brings it back to
            // 0 when that container ends.
            skip_depth_ = 1;
            return true;
        }
        return fail(Error::format("invalid type: {}, expected {}", found, EXPECTED_STRING));
    }

    bool close_skipped() {
        --skip_depth_;
        return true;
    }

    void store(Field field, std::string text) {
        switch (field) {
            case Field::Version: info_.version = std::move(text); break;
            case Field::DownloadUrl: info_.download_url = std::move(text); break;
            case Field::Sha256: info_.sha256 = std::move(text); break;
            case Field::Changelog: info_.changelog = std::move(text); break;
        }
    }

    Where where_ = Where::Top;
    std::optional<Field> pending_;
    bool skip_next_ = false;
    std::size_t skip_depth_ = 0;
    std::size_t elements_ = 0;
    bool seen_[4] = {false, false, false, false};
    bool done_ = false;
    RemoteLauncherInfo info_;
    std::optional<Error> failure_;
};

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Only 2xx statuses count as success.
bool is_success(int status) { return status >= 200 && status <= 299; }

// The client's own description of a body it could not decode, for failures
// that this module finds in the body itself.
Error decode_failure(const http::Response& response, Error cause) {
    return std::move(cause).context("error decoding response body for url ({})", response.url());
}

// The version record, read within the client's wait and never beyond
// MAX_VERSION_RECORD_BYTES.
Result<RemoteLauncherInfo> read_version_record(http::Response& response, http::Duration wait) {
    // With an announced length within the limit, the body is left to the client's own JSON
    // decoding.
    if (auto announced = response.content_length()) {
        if (*announced > MAX_VERSION_RECORD_BYTES)
            return decode_failure(response, Error::format("the body announces {} bytes, more than the {} allowed",
                                                          *announced, MAX_VERSION_RECORD_BYTES));
        return response.json(parse_remote_launcher_info);
    }
    // No announced length: take the body piece by piece so that the limit
    // holds before the bytes are kept.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string body;
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        // Each read gets only what is left of the one wait, so a body that
        // trickles in cannot stretch it.
        auto n = response.read(buffer.data(), buffer.size(), deadline);
        if (!n) return decode_failure(response, std::move(n).error());
        if (*n == 0) break;
        // Checked before appending, so the kept body never exceeds the limit: exactly
        // MAX_VERSION_RECORD_BYTES bytes pass, one more fails.
        if (body.size() + *n > MAX_VERSION_RECORD_BYTES)
            return decode_failure(response,
                                  Error::format("the body is larger than the {} bytes allowed", MAX_VERSION_RECORD_BYTES));
        body.append(buffer.data(), *n);
    }
    auto parsed = parse_remote_launcher_info(body);
    if (!parsed) return decode_failure(response, std::move(parsed).error());
    return parsed;
}

// Streams the new launcher into a file of this process's own at `target`,
// computing its digest and keeping its first bytes for the format check.
// Gives the file, still held, when it is complete, its digest is `expected`
// and it is a program of this system; after any failure the file is gone.
std::optional<platform::LockedFile> download_update(const http::Client& client, const std::string& url,
                                                    const SelfUpdateOptions& options, const fs::path& target,
                                                    const std::string& expected) {
    auto& log = log::self_update();
    auto response = client.get(url).timeout(options.download_timeout).send();
    if (!response) {
        log.error("Network error downloading launcher update: {}", log::escaped(response.error()));
        return std::nullopt;
    }
    if (!is_success(response->status())) {
        log.error("Failed to download launcher update: HTTP {}", response->status_text());
        return std::nullopt;
    }

    // Created exclusively and held locked: no other launcher writes into it,
    // and none deletes it at its start, so the file checked is the file run.
    auto file = platform::create_locked_new(target);
    // Creation fails if a file already has the name.
    if (!file) {
        log.error("Cannot create temporary update file {}: {}", path_display(target), file.error());
        return std::nullopt;
    }
    // Closes the file before removing it, and yields nullopt, so each failure path can `return
    // give_up();`.
    auto give_up = [&] {
        file->close();
        remove_quietly(target);
        return std::nullopt;
    };

    Sha256 digest;
    std::string head;
    // received counts all bytes read; it serves both the size limit and the header check.
    std::uint64_t received = 0;
    std::vector<char> buffer(UPDATE_READ_BUFFER);
    for (;;) {
        auto n = response->read(buffer.data(), buffer.size());
        if (!n) {
            log.error("Error reading update payload: {}", log::escaped(n.error()));
            return give_up();
        }
        if (*n == 0) break;
        received += *n;
        // The chunk that crosses the limit is neither hashed nor written.
        if (received > options.max_download_bytes) {
            log.error("Error reading update payload: {}",
                      Error::format("the body is larger than the {} bytes allowed for a launcher",
                                    options.max_download_bytes));
            return give_up();
        }
        digest.update(buffer.data(), *n);
        // Collects the first EXECUTABLE_HEADER_BYTES bytes across chunks. If that were 64 and the
        // first chunk were 10 bytes, the next chunk would add 54.
        if (head.size() < EXECUTABLE_HEADER_BYTES)
            head.append(buffer.data(), std::min(*n, EXECUTABLE_HEADER_BYTES - head.size()));
        if (auto written = file->write(buffer.data(), *n); !written) {
            log.error("Failed writing to update file: {}", written.error());
            return give_up();
        }
    }
    // Data the system took but could not store shows up here; such a file
    // must not be handed over.
    if (auto synced = file->sync(); !synced) {
        log.error("Failed writing to update file: {}", synced.error());
        return give_up();
    }
    // Done after sync, so the bytes checked below can no longer change through this file.
    if (auto closed = file->make_read_only(); !closed) {
        log.error("Failed writing to update file: {}", closed.error());
        return give_up();
    }

    // A digest that cannot be finished counts as a mismatch. The comparison is exact text against
    // `expected`, which expected_digest lowercased.
    const std::string actual = digest.finish_hex().value_or(std::string());
    if (actual.empty() || actual != expected) {
        log.error("SHA256 mismatch for launcher update! Expected {}, got {}", log::escaped(expected), actual);
        return give_up();
    }
    // A site may publish the program of another system under the right
    // digest; run in place of this launcher, it would leave none that starts.
    if (auto runnable = check_executable_header(head, received, running_executable_target()); !runnable) {
        log.warn("The launcher update is no program for this system ({}); keeping the current launcher.",
                 runnable.error());
        return give_up();
    }
    // The file is handed back still locked.
    return std::move(*file);
}

// Everything up to a verified update file; the client and its responses are
// gone when this returns, before the process may end.
std::optional<platform::LockedFile> fetch_update(const Site& site, const SelfUpdateOptions& options,
                                                 const fs::path& target) {
    auto& log = log::self_update();
    const auto current = parse_version(CURRENT_VERSION);
    log.info("Checking for launcher updates (current version: v{})...", CURRENT_VERSION);

    auto client = http::build_client(options.client, site);
    if (!client) {
        log.warn("Failed to create HTTP client for launcher update check: {}", client.error());
        return std::nullopt;
    }
    auto response = client->get(site.url(VERSION_ENDPOINT)).send();
    if (!response) {
        log.debug("Could not reach launcher version endpoint: {}", log::escaped(response.error()));
        return std::nullopt;
    }
    if (!is_success(response->status())) {
        log.debug("Launcher version check endpoint returned HTTP {}", response->status_text());
        return std::nullopt;
    }
    // The record must arrive within the client's configured timeout, or the default timeout when
    // none is set.
    auto info = read_version_record(*response, options.client.timeout.value_or(http::DEFAULT_TIMEOUT));
    if (!info) {
        log.warn("Failed to parse launcher version response: {}", log::escaped(info.error()));
        return std::nullopt;
    }
    // The version texts are parsed with parse_version before comparing, so a malformed offered
    // version yields whatever numbers it does contain.
    if (!is_newer_version(parse_version(info->version), current)) {
        log.info("Launcher is up to date (latest: v{}).", log::escaped(info->version));
        return std::nullopt;
    }
    auto expected = expected_digest(info->sha256);
    if (!expected) {
        log.warn("Launcher v{} is offered without a SHA-256 digest; not downloading it.", log::escaped(info->version));
        return std::nullopt;
    }
    log.info("New launcher version v{} detected (current: v{}). Downloading update from {}...",
             log::escaped(info->version), CURRENT_VERSION, log::escaped(info->download_url));
    return download_update(*client, info->download_url, options, target, *expected);
}

}  // namespace

// Each call uses a fresh reader, since InfoReader's state serves a single document.
Result<RemoteLauncherInfo> parse_remote_launcher_info(std::string_view json) { return InfoReader().run(json); }

// Strips any number of leading "v"s, splits on ".", trims each piece and keeps those that parse;
// other pieces are dropped. "v1.2.3" gives [1,2,3], "1.x.3" gives [1,3], and "1.2.3-beta" gives
// [1,2].
std::vector<std::uint32_t> parse_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<std::uint32_t> numbers;
    for (;;) {
        const auto dot = text.find('.');
        if (auto number = parse_u32(trim_unicode(text.substr(0, dot)))) numbers.push_back(*number);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

bool is_newer_version(const std::vector<std::uint32_t>& offered, const std::vector<std::uint32_t>& current) {
    // Lexicographic comparison: [1,2,10] > [1,2,9], and [1,2,0] > [1,2] because a longer list with
    // an equal prefix is greater.
    return offered > current;
}

// Trims Unicode white space and lowercases ASCII letters only; a missing or blank digest gives
// none.
std::optional<std::string> expected_digest(const std::optional<std::string>& sha256) {
    if (!sha256) return std::nullopt;
    std::string digest(trim_unicode(*sha256));
    if (digest.empty()) return std::nullopt;
    for (char& c : digest)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return digest;
}

fs::path update_path(const fs::path& executable) {
    using string_type = fs::path::string_type;
    // Built through fs::path so that the text is in the native string type, wide where paths are
    // wide.
    static const string_type extension = fs::path("update.exe").native();
    string_type name = executable.filename().native();
    const auto dot = name.rfind(fs::path::value_type('.'));
    // The name is cut after its last dot, unless the dot starts the name. "launcher.exe" gives
    // "launcher.update.exe", "launcher" gives "launcher.update.exe", and ".hidden" gives
    // ".hidden.update.exe".
    if (dot != string_type::npos && dot != 0) {
        name.resize(dot + 1);
    } else {
        name += fs::path::value_type('.');
    }
    name += extension;
    fs::path result = executable;
    result.replace_filename(name);
    return result;
}

fs::path own_update_path(const fs::path& executable, std::uint64_t process_id) {
    fs::path result = update_path(executable);
    // Replaces the final ".exe". For example, "launcher.update.exe" with process 1234 becomes
    // "launcher.update.1234.exe".
    result.replace_extension(fmt::format("{}.exe", process_id));
    return result;
}

// Accepts names of the form "launcher.update.<digits>.exe", optionally with ".old" appended, where
// "launcher.update." comes from update_path of `executable`.
bool is_own_update_name(const fs::path& executable, const fs::path& name) {
    using string_type = fs::path::string_type;
    static const string_type exe_suffix = fs::path(".exe").native();
    static const string_type old_suffix = fs::path(".old").native();
    // "X.update.exe" without its "exe": the part every own name starts with.
    string_type prefix = update_path(executable).filename().native();
    prefix.resize(prefix.size() - exe_suffix.size() + 1);
    string_type text = name.native();
    // Requiring more than the prefix rules out the bare prefix. The plain "launcher.update.exe"
    // fails further down, since "exe" is too short to end in ".exe".
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
    text.erase(0, prefix.size());
    auto ends_with = [&text](const string_type& suffix) {
        return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends_with(old_suffix)) text.resize(text.size() - old_suffix.size());
    if (!ends_with(exe_suffix)) return false;
    text.resize(text.size() - exe_suffix.size());
    if (text.empty()) return false;
    for (auto c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

void remove_update_leftovers(const fs::path& executable) {
    const fs::path leftover = update_path(executable);
    std::error_code ec;
    // symlink_status means a link at that name is removed itself, not followed; directories are
    // left alone.
    if (auto status = fs::symlink_status(leftover, ec); !ec && fs::exists(status) && !fs::is_directory(status))
        remove_quietly(leftover);

    // Launchers started together each write a file of their own and hold it
    // locked while they need it; only a file nobody holds is a leftover.
    fs::path folder = executable.parent_path();
    // An executable path with no folder part is looked for in the current directory.
    if (folder.empty()) folder = ".";
    auto entries = platform::folder_entries(folder);
    if (!entries) return;
    for (const fs::path& name : *entries) {
        // The result is ignored: a file that is still held belongs to a running launcher and
        // stays.
        if (is_own_update_name(executable, name)) (void)platform::remove_if_unlocked(folder / name);
    }
}

std::string swap_command(std::string_view update_path_text, std::string_view executable_text) {
    // fmt::runtime is needed because the template is a string_view constant rather than a checked
    // format string.
    return fmt::format(fmt::runtime(SWAP_COMMAND_TEMPLATE), update_path_text, executable_text);
}

std::string interpreter_arguments(std::string_view command) {
    return fmt::format(fmt::runtime(INTERPRETER_ARGUMENTS_TEMPLATE), command);
}

void check_for_update(const Site& site) { check_for_update(site, SelfUpdateOptions{}); }

void check_for_update(const Site& site, const SelfUpdateOptions& options) {
    auto& log = log::self_update();
    fs::path executable;
    // An executable given in the options takes the place of the one the system reports.
    if (options.executable) {
        executable = *options.executable;
    } else {
        auto exe = platform::current_exe();
        if (!exe) {
            log.warn("Could not resolve current executable path for self-updater: {}", exe.error());
            return;
        }
        executable = std::move(*exe);
    }
    // Runs at every check, whether or not an update turns out to be offered.
    remove_update_leftovers(executable);

    const fs::path target = own_update_path(executable, platform::current_process_id());
    // Decided before the download: a folder the hand-over cannot serve would
    // otherwise fetch the release at every start only to throw it away.
    if (auto servable = platform::check_replace_and_start(target, executable); !servable) {
        log.warn("Not looking for a launcher update: {}", log::escaped(servable.error()));
        return;
    }
    auto update = fetch_update(site, options, target);
    if (!update) return;

    log.info("Launcher update downloaded and verified. Swapping executable and restarting...");
    if (auto started = platform::replace_and_start(target, executable); !started) {
        log.error("Failed to spawn updater process: {}", started.error());
        // Closed before removal, as in give_up, so a failed hand-over leaves no update file
        // behind.
        update->close();
        remove_quietly(target);
        return;
    }
    log.info("Auto-updater helper dispatched successfully. Exiting old launcher process.");
    // The log is flushed before exit_process, so these last lines are written out.
    log.flush();
    platform::exit_process(0);
}

}  // namespace vorn
