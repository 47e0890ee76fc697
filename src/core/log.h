#pragma once

#include "core/result.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The launcher's loggers, one per module target, and the set-up of their output.
namespace vorn::log {

// One filter directive: events whose target is `target` or lies below it
// (`launcher` covers `launcher::app`) pass at `level` and more severe.
// An empty target covers every target.
struct Directive {
    std::string target;
    spdlog::level::level_enum level;
    bool operator==(const Directive&) const = default;
};

struct Settings {
    bool color = true;
    std::vector<Directive> filter;
};

// Parses a comma-separated directive list ("launcher=info,launcher::verify=debug").
// Any invalid directive makes the whole text invalid: none is returned.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);

// The filter "launcher=info" that applies when the environment gives none.
std::vector<Directive> default_filter();

// The level at which `target` is enabled under `filter` (the most specific
// directive wins); `off` when no directive covers it.
spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target);

// Reads NO_COLOR and SPDLOG_LEVEL with the launcher's rules.
Settings settings_from_env();

// Formats one line as it is written: time stamp, padded level, target, ": ", message.
std::string format_line(const spdlog::details::log_msg& msg, bool color);

// Installs the standard-output writer with `settings` for every launcher logger
// and as the process-wide default. Fails when a writer was installed already.
Result<void> init(const Settings& settings);

// Tests route every launcher logger into `sink` (and set the filter) without
// touching standard output; passing nullptr restores the normal output.
void set_sink_for_testing(std::shared_ptr<spdlog::sinks::sink> sink,
                          spdlog::level::level_enum level = spdlog::level::trace);

// `text` with every control character made visible: line feed, carriage
// return and tab as \n, \r and \t, the other C0 controls and DEL as \xNN,
// the C1 controls (U+0080 to U+009F) as \u00NN, and a byte that is not part
// of well-formed UTF-8 as \xNN. Everything else stays as it is, backslashes
// and letters of any script included.
std::string escape_controls(std::string_view text);

template <typename T>
struct Escaped {
    const T& value;
};

// Wraps a log argument that carries outside text (names from an archive,
// paths from a manifest, texts from a server): it is formatted as it would
// be, with its own format spec, then escaped as above, so that no such text
// can end a log line or forge another one.
template <typename T>
Escaped<T> escaped(const T& value) {
    return Escaped<T>{value};
}

spdlog::logger& app();
spdlog::logger& config();
spdlog::logger& install();
spdlog::logger& instance();
spdlog::logger& relocate();
spdlog::logger& self_update();
spdlog::logger& verify();
// The window's widget record at trace level, for tools that drive the window.
spdlog::logger& widgets();

}  // namespace vorn::log

template <typename T>
struct fmt::formatter<vorn::log::Escaped<T>> {
    fmt::string_view spec;

    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        spec = fmt::string_view(ctx.begin(), static_cast<std::size_t>(it - ctx.begin()));
        return it;
    }

    template <typename FormatContext>
    auto format(const vorn::log::Escaped<T>& wrapped, FormatContext& ctx) const {
        const std::string pattern = "{:" + std::string(spec.data(), spec.size()) + "}";
        return fmt::format_to(ctx.out(), "{}",
                              vorn::log::escape_controls(fmt::format(fmt::runtime(pattern), wrapped.value)));
    }
};
