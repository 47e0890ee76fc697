#pragma once

#include "core/http.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::test {

// The certificate authority the test client trusts, made once per test process.
const std::string& test_ca_pem();

// How a route answers. The defaults give a plain 200 with a Content-Length.
struct Reply {
    enum class Framing {
        Length,   // Content-Length (announced_length, else the body's size)
        Chunked,  // Transfer-Encoding: chunked
        Close,    // no length: the body ends when the connection closes
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is streamed from this file instead of `body`.
    std::filesystem::path body_file;
    Framing framing = Framing::Length;
    // Content-Length to announce when it differs from the real body (a larger
    // value gives a body that ends early: the connection is closed after it).
    std::optional<std::uint64_t> announced_length;

    // Accept the request and send nothing, until `release_holds` or `stop`.
    bool hold_before_headers = false;
    // Wait this long before answering (cut short by `stop`).
    std::chrono::milliseconds delay_headers{0};
    // Send this many body bytes, then hold the connection open without sending
    // more, until `release_holds` or `stop`; then close it.
    std::optional<std::uint64_t> hold_after;
    // Send this many body bytes, then close the connection.
    std::optional<std::uint64_t> cut_after;
    // Send the body in pieces of `drip_bytes`, one every `drip_interval`.
    std::size_t drip_bytes = 0;
    std::chrono::milliseconds drip_interval{0};
    // `body` (a single "x" when empty) repeated without end, until the client
    // goes away or the server stops; with Length framing the announced length
    // ends it.
    bool endless = false;
};

// `plain` as one gzip member, for replies whose headers claim a gzip coding
// (a "Transfer-Encoding: gzip" header is sent before the framing's own).
std::string gzip(std::string_view plain);

struct RecordedRequest {
    std::string method;
    std::string path;        // without the query
    std::string user_agent;  // empty when the header was absent
    std::string host;        // the Host header
};

// A real HTTPS server on 127.0.0.1 with a certificate for 127.0.0.1 and
// localhost, on an ephemeral port, serving in threads of its own.
class HttpsServer {
public:
    enum class Trust {
        Trusted,    // certificate from test_ca_pem()
        Untrusted,  // certificate from another authority that no client trusts
    };

    explicit HttpsServer(Trust trust = Trust::Trusted);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Servers started on first use and kept for the rest of the test process.
    static HttpsServer& shared();
    static HttpsServer& second();     // trusted, another port: for redirects to another host
    static HttpsServer& untrusted();

    int port() const;
    // "https://127.0.0.1:PORT"
    std::string base() const;
    // The same server under the host name "localhost": another host to a client.
    std::string localhost_base() const;
    std::string url(std::string_view path) const { return base() + std::string(path); }
    std::string localhost_url(std::string_view path) const { return localhost_base() + std::string(path); }
    // A site on this server that trusts the test authority.
    Site site() const { return Site{base(), test_ca_pem()}; }

    // Routes match the request path exactly; a later route on the same path replaces the earlier one.
    void route(const std::string& path, Reply reply);
    void reply(const std::string& path, int status, std::string body,
               std::vector<std::pair<std::string, std::string>> headers = {});
    void serve_bytes(const std::string& path, std::string bytes);
    void serve_file(const std::string& path, const std::filesystem::path& file);
    void redirect(const std::string& path, const std::string& location, int status = 302);
    // `count` redirects in a row from `prefix`/0 to `prefix`/count, which answers `final_body`.
    void redirect_chain(const std::string& prefix, int count, std::string final_body);
    void hold(const std::string& path);

    // Ends every hold in progress: one held before its headers then answers,
    // one held inside its body closes its connection. Later requests hold again.
    void release_holds();
    // Removes every route and record and ends every hold.
    void reset();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_for(std::string_view path) const;

    void stop();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vorn::test
