/*
 * Every named launcher logger writes through one distribution sink owned by a lazily built
 * registry, so init or a test can swap the output for all of them at once. A filter of directives,
 * parsed from SPDLOG_LEVEL-style text, sets each logger's level from the longest covering target.
 * Each line goes to standard output as a UTC timestamp, level, target and the message with its
 * control characters escaped, coloured or not. init succeeds only once, and set_sink_for_testing
 * can redirect the output and later restore it.
 */
#include "core/log.h"

#include <fmt/chrono.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace vorn::log {
namespace {

// app() through widgets() index into this array, and Registry builds one logger per entry in the
// same order.
constexpr std::array<std::string_view, 8> TARGETS = {
    "launcher::app",      "launcher::config",      "launcher::install", "launcher::instance",
    "launcher::relocate", "launcher::self_update", "launcher::verify",  "launcher::widgets",
};

// Only ASCII letters are folded. Spellings such as "warning" give none, so a bare item like that
// falls through to being read as a target.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "off") return spdlog::level::off;
    if (lower == "error") return spdlog::level::err;
    if (lower == "warn") return spdlog::level::warn;
    if (lower == "info") return spdlog::level::info;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "trace") return spdlog::level::trace;
    return std::nullopt;
}

// An empty target is rejected, so "=info" fails the whole filter.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    });
}

// An empty directive target covers everything. Otherwise the target must equal it or continue with
// "::" right after it, so "launcher" covers "launcher::app" but not "launcherx".
bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (target == directive_target) return true;
    return target.size() > directive_target.size() + 1 && target.substr(0, directive_target.size()) == directive_target &&
           target.substr(directive_target.size(), 2) == "::";
}

// Strict UTF-8: rejects overlong forms, surrogates, code points above U+10FFFF, and any truncated
// or malformed sequence.
bool valid_unicode(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > text.size()) return false;
        // Keeps only the payload bits of the lead byte; for a 2-byte sequence the mask is 0x7F >>
        // 2 = 0x1F.
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t utf8_sequence_length(std::string_view text) {
    // The caller must pass non-empty text, because text[0] is read without a check.
    const auto c = static_cast<unsigned char>(text[0]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    return len != 0 && len <= text.size() && valid_unicode(text.substr(0, len)) ? len : 0;
}

// The labels are five characters wide, with a leading space on INFO and WARN, so the columns line
// up. Error, critical and any other level print as ERROR.
std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        default: return "ERROR";
    }
}

std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "\x1b[35m";
        case spdlog::level::debug: return "\x1b[34m";
        case spdlog::level::info: return "\x1b[32m";
        case spdlog::level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

// base_sink locks its mutex around sink_it_, so lines from several job threads are written one at
// a time.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit StdoutSink(bool color) : color_(color) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line = format_line(msg, color_);
        line.push_back('\n');
        // A GUI program may have no standard output at all; losing the line is fine.
        std::fwrite(line.data(), 1, line.size(), stdout);
        // The line is flushed at once so that nothing waits in the buffer if the process ends.
        std::fflush(stdout);
    }
    void flush_() override { std::fflush(stdout); }

private:
    bool color_;
};

// `output` is shared by all the loggers; init and set_sink_for_testing replace its sinks under
// `mutex`. `installed` keeps the stdout sink so that a test redirect can be undone.
struct Registry {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> output = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::array<std::shared_ptr<spdlog::logger>, TARGETS.size()> loggers;
    std::shared_ptr<spdlog::sinks::sink> installed;
    std::vector<Directive> filter = default_filter();
    std::mutex mutex;

    // flush_on(trace) flushes after every message. Until init installs a sink, the dist sink has
    // none, so earlier messages are dropped.
    Registry() {
        for (size_t i = 0; i < TARGETS.size(); ++i) {
            loggers[i] = std::make_shared<spdlog::logger>(std::string(TARGETS[i]), output);
            loggers[i]->set_level(level_for(filter, TARGETS[i]));
            loggers[i]->flush_on(spdlog::level::trace);
        }
    }

    void apply(const std::vector<Directive>& directives) {
        filter = directives;
        for (size_t i = 0; i < TARGETS.size(); ++i) loggers[i]->set_level(level_for(filter, TARGETS[i]));
    }
};

// Built on first use and thread-safe by the language's rules, so the loggers work even before
// init.
Registry& registry() {
    static Registry instance;
    return instance;
}

spdlog::logger& logger_at(size_t index) { return *registry().loggers[index]; }

}  // namespace

// Items are split on commas and trimmed of blanks and tabs. Each is a bare level (for all
// targets), a bare target (at trace) or target=level. One bad item rejects the whole text, and
// text with no directive gives none. For example, "info,launcher::verify=debug" gives {"",info}
// and {"launcher::verify",debug}.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
    std::vector<Directive> directives;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) {
            size_t eq = item.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = parse_level(item)) {
                    directives.push_back({"", *level});
                } else if (valid_target(item)) {
                    directives.push_back({std::string(item), spdlog::level::trace});
                } else {
                    return std::nullopt;
                }
            } else {
                std::string_view target = item.substr(0, eq);
                // The parts around '=' are not trimmed: "launcher = info" leaves a blank in the
                // target and fails.
                auto level = parse_level(item.substr(eq + 1));
                if (!valid_target(target) || !level) return std::nullopt;
                directives.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (directives.empty()) return std::nullopt;
    return directives;
}

// Only the launcher targets log, at info and above; anything else finds no cover and is off.
std::vector<Directive> default_filter() { return {{"launcher", spdlog::level::info}}; }

// The longest covering target wins, and on a tie the later one wins (>=), so
// "launcher=warn,launcher=debug" gives debug. With {"",info} and {"launcher::verify",debug},
// verify gets debug and launcher::app gets info; no cover means off.
spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target) {
    const Directive* best = nullptr;
    for (const auto& d : filter) {
        if (!covers(d.target, target)) continue;
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : spdlog::level::off;
}

Settings settings_from_env() {
    Settings settings;
    const char* no_color = std::getenv("NO_COLOR");
    // Any non-empty, valid UTF-8 NO_COLOR turns colour off; if it is unset, empty or malformed,
    // colour stays on.
    settings.color = no_color == nullptr || !valid_unicode(no_color) || no_color[0] == '\0';
    settings.filter = default_filter();
    if (const char* env = std::getenv("SPDLOG_LEVEL"); env != nullptr && valid_unicode(env)) {
        // An SPDLOG_LEVEL that is malformed UTF-8 or fails to parse is ignored, and the default
        // filter stays.
        if (auto parsed = parse_filter(env)) settings.filter = std::move(*parsed);
    }
    return settings;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t len = c < 0x20 || c == 0x7F ? 1 : utf8_sequence_length(text.substr(i));
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F || len == 0) out += fmt::format("\\x{:02x}", c);
        else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
        else out.append(text, i, len);
        // An invalid byte moves on by one, so the bytes after it are examined afresh.
        i += len == 0 ? 1 : len;
    }
    return out;
}

std::string format_line(const spdlog::details::log_msg& msg, bool color) {
    using namespace std::chrono;
    auto since_epoch = msg.time.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    // Before the epoch, duration_cast truncates toward zero and the remainder comes out negative.
    // Borrowing a second keeps micros in 0..999999: for example, −0.25 s becomes secs −1 and
    // micros 750000.
    if (micros < 0) {
        secs -= seconds(1);
        micros += 1000000;
    }
    std::time_t t = static_cast<std::time_t>(secs.count());
    // UTC, to match the trailing Z of the stamp.
    const std::tm tm = fmt::gmtime(t);
    std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // A message is one line whatever its arguments held; call sites that pass
    // outside text escape it already, so this changes nothing for them.
    const std::string text = escape_controls(std::string_view(msg.payload.data(), msg.payload.size()));
    if (!color) return fmt::format("{} {} {}: {}", stamp, level_text(msg.level), target, text);
    return fmt::format("{}{}{} {}{}{} {}{}:{} {}", DIM, stamp, RESET, level_colour(msg.level), level_text(msg.level),
                       RESET, DIM, target, RESET, text);
}

// A second call returns an error and changes nothing. The first installs the stdout sink behind
// every named logger and applies the filter.
Result<void> init(const Settings& settings) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.installed) return Error("a process-wide log writer is already installed");
    reg.installed = std::make_shared<StdoutSink>(settings.color);
    reg.output->set_sinks({reg.installed});
    reg.apply(settings.filter);
    // Anything else in the process that logs through spdlog's default logger
    // ends up in the same output, under the same filter.
    auto fallback = std::make_shared<spdlog::logger>("launcher", reg.installed);
    // The fallback is levelled as the target "launcher", which is info under the default filter.
    fallback->set_level(level_for(settings.filter, "launcher"));
    spdlog::set_default_logger(std::move(fallback));
    return ok();
}

// A non-null sink replaces the output and lets every target log at `level`. A null one restores
// the installed sink, or none before init, together with default_filter() rather than the filter
// given to init. The default logger set by init is not touched.
void set_sink_for_testing(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (sink) {
        reg.output->set_sinks({std::move(sink)});
        reg.apply({{"", level}});
    } else {
        reg.output->set_sinks(reg.installed ? std::vector<std::shared_ptr<spdlog::sinks::sink>>{reg.installed}
                                            : std::vector<std::shared_ptr<spdlog::sinks::sink>>{});
        reg.apply(default_filter());
    }
}

// The indices follow TARGETS, from 0 for launcher::app to 7 for launcher::widgets.
spdlog::logger& app() { return logger_at(0); }
spdlog::logger& config() { return logger_at(1); }
spdlog::logger& install() { return logger_at(2); }
spdlog::logger& instance() { return logger_at(3); }
spdlog::logger& relocate() { return logger_at(4); }
spdlog::logger& self_update() { return logger_at(5); }
spdlog::logger& verify() { return logger_at(6); }
spdlog::logger& widgets() { return logger_at(7); }

}  // namespace vorn::log
