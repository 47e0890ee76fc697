/*
 * Carries either a value or a failure through the program. An Error is a chain of messages,
 * outermost first, with an optional system code. Result<T> keeps a value or an Error in a variant,
 * and Result<void> keeps a flag beside an Error. Callers test with operator bool before calling
 * value() or error(). On Result<T>, the wrong accessor throws std::bad_variant_access. context()
 * on an rvalue Result adds a line only when it failed, so every return of a call chain can be
 * wrapped the same way.
 */
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorn {

// A failure as a chain of messages, outermost first, plus the system's code
// when the failure came from the operating system. Callers ask the code
// ("is this not-found?") instead of matching texts.
class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    // The code is kept so that is() can compare it with portable std::errc conditions.
    Error(std::string message, std::error_code code) : code_(code) { chain_.push_back(std::move(message)); }

    // The system's own message for `code`, with no context of ours.
    static Error from_code(std::error_code code) { return Error(code.message(), code); }
    // generic_category maps errno values onto std::errc, so is() and is_not_found() work for them.
    static Error from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }
    // Reads errno at the moment of the call, so it has to come straight after the failing call,
    // before anything else can change errno.
    static Error last_errno() { return from_errno(errno); }

    template <typename... Args>
    static Error format(fmt::format_string<Args...> fmt_text, Args&&... args) {
        return Error(fmt::format(fmt_text, std::forward<Args>(args)...));
    }

    // Puts one line of context above the current outermost message.
    template <typename... Args>
    Error& context(fmt::format_string<Args...> fmt_text, Args&&... args) & {
        // Inserting at the front keeps the outermost message first. For example, ["not found"]
        // after context("cannot open {}", "a") becomes ["cannot open a", "not found"], and full()
        // then gives "cannot open a: not found".
        chain_.insert(chain_.begin(), fmt::format(fmt_text, std::forward<Args>(args)...));
        return *this;
    }
    template <typename... Args>
    Error&& context(fmt::format_string<Args...> fmt_text, Args&&... args) && {
        chain_.insert(chain_.begin(), fmt::format(fmt_text, std::forward<Args>(args)...));
        return std::move(*this);
    }

    // chain_ is never empty: each constructor pushes one message and nothing removes one, so
    // front() is always defined.
    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }
    std::string full() const { return fmt::format("{}", fmt::join(chain_, ": ")); }

    std::error_code code() const { return code_; }
    // An Error built from a message alone has a default, false code, so it matches no condition.
    // Otherwise the comparison goes through the code's category, which lets system-specific values
    // match portable ones.
    bool is(std::errc condition) const { return code_ && code_ == std::make_error_condition(condition); }
    bool is_not_found() const { return is(std::errc::no_such_file_or_directory); }

private:
    std::vector<std::string> chain_;
    std::error_code code_;
};

template <typename T>
class [[nodiscard]] Result;

namespace detail {
template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};
}  // namespace detail

// Shaped like std::expected<T, Error> so that it can become an alias once the
// toolchains we build with all provide it.
template <typename T>
class [[nodiscard]] Result {
    // With T as Error, the value and error constructors would collide, and a held value could not
    // be told apart from a failure.
    static_assert(!std::is_same_v<std::decay_t<T>, Error>, "a Result cannot hold an Error as its value");

public:
    using value_type = T;

    // The constraint keeps this non-explicit constructor away from Error and Result arguments, so
    // they reach the error constructor or the copy and move constructors; plain `return value;`
    // still converts.
    template <typename U = T,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Error> &&
                                          !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & { return std::get<1>(state_); }
    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

    template <typename U>
    T value_or(U&& fallback) const& {
        // Copies the held value, or converts the fallback to T; the fallback is evaluated even on
        // success.
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    template <typename... Args>
    Result&& context(fmt::format_string<Args...> fmt_text, Args&&... args) && {
        if (!has_value()) error().context(fmt_text, std::forward<Args>(args)...);
        return std::move(*this);
    }

private:
    // Index 0 holds the value and index 1 the Error; has_value() reads which one is active.
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const {}

    Error& error() & { return error_; }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

    template <typename... Args>
    Result&& context(fmt::format_string<Args...> fmt_text, Args&&... args) && {
        if (failed_) error_.context(fmt_text, std::forward<Args>(args)...);
        return std::move(*this);
    }

private:
    // A successful Result<void> still holds an Error so that error() always has an object to
    // return; its contents mean something only when failed_ is set.
    Error error_{std::string()};
    bool failed_ = false;
};

// The success value of a Result<void>, for `return ok();`.
inline Result<void> ok() { return {}; }

}  // namespace vorn

// "{}" prints the outermost message, "{:#}" the whole chain joined by ": ".
template <>
struct fmt::formatter<vorn::Error> {
    bool alternate = false;

    // Accepts only an empty spec or "#"; any other spec throws format_error.
    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') throw format_error("invalid format for vorn::Error");
        return it;
    }

    template <typename FormatContext>
    auto format(const vorn::Error& error, FormatContext& ctx) const {
        if (alternate) return fmt::format_to(ctx.out(), "{}", fmt::join(error.chain(), ": "));
        return fmt::format_to(ctx.out(), "{}", error.message());
    }
};
