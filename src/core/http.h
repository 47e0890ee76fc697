#pragma once

#include "core/result.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

// The launcher's own version and the User-Agent header that every request carries.
inline constexpr std::string_view CURRENT_VERSION = "0.1.3";
inline constexpr std::string_view USER_AGENT = "vorn-launcher/0.1.3";

// Where the launcher's requests go and which extra certificate authority it
// trusts besides the system's. Fixed when the program is built; code below
// `main` receives it as a value so that tests can point it at a loopback server.
struct Site {
    std::string base;          // https, no closing "/"
    std::string extra_ca_pem;  // empty: the system's store alone

    // The site of this build (src/site_config.cpp, one object per program
    // that is bound to a site, so that one build can hold programs bound to
    // different sites).
    static Site from_build();
    // `base` followed by `path` ("/downloads/manifest.json").
    std::string url(std::string_view path) const { return base + std::string(path); }
};

}  // namespace vorn

// An HTTPS client with a blocking interface on libcurl. Each wait of the
// caller (for the response, for each read, for the whole body) has a limit of
// its own, so a long download that never stalls goes on.
namespace vorn::http {

using Duration = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr Duration DEFAULT_TIMEOUT = std::chrono::seconds(30);
inline constexpr int MAX_REDIRECTS = 10;

// Set by another thread to stop every transfer of a client: a wait then ends
// within CANCEL_POLL and its error reads CANCELLED_DETAIL.
using CancelSignal = std::shared_ptr<const std::atomic<bool>>;
inline constexpr Duration CANCEL_POLL = std::chrono::milliseconds(100);
inline constexpr std::string_view CANCELLED_DETAIL = "cancelled";

// The time-outs one operation sets on its client; an empty value keeps the
// client's default (no connect limit of its own, 30 s per wait).
struct ClientSettings {
    std::optional<Duration> connect_timeout;
    std::optional<Duration> timeout;
};

inline constexpr ClientSettings SELF_UPDATE_CLIENT{std::nullopt, std::chrono::seconds(4)};
inline constexpr ClientSettings PRELAUNCH_CLIENT{std::chrono::seconds(6), std::chrono::seconds(15)};
inline constexpr ClientSettings VERIFY_CLIENT{std::chrono::seconds(15), std::nullopt};
inline constexpr ClientSettings INSTALL_CLIENT{std::chrono::seconds(30), std::nullopt};
// Request time-out of the self-update's download of a new launcher.
inline constexpr Duration SELF_UPDATE_DOWNLOAD_TIMEOUT = std::chrono::seconds(60);

// "404 Not Found": the code, a blank and the standard reason phrase (the code
// alone when it has none).
std::string status_text(int code);

class Client;
class Response;

class ClientBuilder {
public:
    ClientBuilder();

    ClientBuilder& user_agent(std::string value);
    ClientBuilder& connect_timeout(Duration value);
    ClientBuilder& timeout(Duration value);
    // One more trusted certificate authority (PEM text), added to the system's store.
    ClientBuilder& add_root_certificate_pem(std::string pem);
    // A job's cancel flag: a transfer under way when it is set fails soon
    // after, instead of waiting out its time-out on a stalled server.
    ClientBuilder& cancel_on(CancelSignal flag);

    Result<Client> build() const;

private:
    std::string user_agent_;
    std::optional<Duration> connect_timeout_;
    Duration timeout_ = DEFAULT_TIMEOUT;
    std::string extra_ca_pem_;
    CancelSignal cancel_;
};

// The client of one operation: `USER_AGENT`, the row's time-outs and the
// site's extra CA; a job's client also stops on the job's cancel flag.
Result<Client> build_client(const ClientSettings& settings, const Site& site, CancelSignal cancel = {});

class Request {
public:
    // Limit on this whole request, from connecting to the last byte of the
    // body; it also replaces the client's per-wait limit for this request.
    Request& timeout(Duration value);

    // Blocks until the status and headers of the final response (redirects
    // followed) have arrived, or the request failed.
    Result<Response> send();

    struct Config;

private:
    friend class Client;
    Request(std::shared_ptr<const Config> config, std::string url);

    std::shared_ptr<const Config> config_;
    std::string url_;
    std::optional<Duration> timeout_;
};

class Client {
public:
    static ClientBuilder builder() { return ClientBuilder(); }

    // An address that does not parse fails at `send`.
    Request get(std::string url) const;

private:
    friend class ClientBuilder;
    explicit Client(std::shared_ptr<const Request::Config> config) : config_(std::move(config)) {}

    std::shared_ptr<const Request::Config> config_;
};

// A response whose body is still on its way. It owns its transfer and may
// outlive the client that sent it.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    std::string status_text() const { return http::status_text(status()); }
    // The address that was requested.
    const std::string& url() const;

    // The response itself, or an error naming the status and the address when
    // the status lies from 400 to 599.
    Result<Response> error_for_status() &&;

    // The length the headers announce for the body.
    std::optional<std::uint64_t> content_length() const;

    // From now on a body that stops short of its announced length ends there
    // for `read` instead of failing, for a caller whose own comparison with
    // `content_length` names the two counts.
    void accept_short_body();

    // At least 1 byte while the body lasts, 0 at its end; a body that breaks
    // off is a read error. The bytes are the ones that arrived: no coding but
    // chunked framing is undone.
    Result<std::size_t> read(char* buffer, std::size_t size);
    Result<std::size_t> read(std::span<char> buffer) { return read(buffer.data(), buffer.size()); }
    // The same, but waiting no later than `deadline` either, for a caller
    // whose limit covers several reads.
    Result<std::size_t> read(char* buffer, std::size_t size, TimePoint deadline);

    static constexpr std::size_t NO_LIMIT = static_cast<std::size_t>(-1);

    // Waits for the whole body, within one per-wait limit counted from now.
    // A body that announces or brings more than `max_bytes` fails as soon as
    // that is known, before more is kept. Its failure is the client's "error
    // decoding response body" error.
    Result<std::string> text(std::size_t max_bytes = NO_LIMIT);

    // The whole body handed to `parse` (std::string_view → Result<T>); a failure
    // of either is one client error over the cause.
    template <typename Parse>
    auto json(Parse&& parse, std::size_t max_bytes = NO_LIMIT) -> decltype(parse(std::string_view())) {
        auto body = text(max_bytes);
        if (!body) return std::move(body).error();
        auto parsed = parse(std::string_view(*body));
        if (!parsed) return decode_error(std::move(parsed).error());
        return parsed;
    }

    struct State;

private:
    friend class Request;
    explicit Response(std::unique_ptr<State> state);
    Error decode_error(Error cause) const;

    std::unique_ptr<State> state_;
};

}  // namespace vorn::http
