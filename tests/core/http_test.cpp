/*
 * Tests the launcher's HTTP client against shared test HTTPS servers. It covers fixed client
 * settings and status texts, streamed and whole-body reads under each framing, short and broken
 * bodies, time-outs, cancellation, redirects, certificate trust, refused addresses, content
 * codings passed through undecoded, body limits and running out of memory. HttpTest keeps a
 * reference to one shared server, so routes outlive a test and each test uses its own paths.
 * client() builds a Client that trusts that server's authority. read_all and read_until_error call
 * Response::read until it returns 0 or fails.
 */
#include "core/http.h"

#include "support/https_server.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::Reply;
using testing::AnyOf;
using testing::HasSubstr;
using testing::StartsWith;
using Clock = std::chrono::steady_clock;

TEST(ClientIdentity, ConstantsAndClientTable) {
    EXPECT_EQ(CURRENT_VERSION, "0.1.3");
    EXPECT_EQ(USER_AGENT, "vorn-launcher/0.1.3");
    // 19 is the character count of "vorn-launcher/0.1.3". The length is pinned alongside the text.
    EXPECT_EQ(USER_AGENT.size(), 19u);

    // Each job's client carries its own pair of connect and total time-outs. Some jobs leave one
    // of the two as std::nullopt.
    EXPECT_EQ(SELF_UPDATE_CLIENT.connect_timeout, std::nullopt);
    EXPECT_EQ(SELF_UPDATE_CLIENT.timeout, Duration(4s));
    EXPECT_EQ(SELF_UPDATE_DOWNLOAD_TIMEOUT, Duration(60s));
    EXPECT_EQ(PRELAUNCH_CLIENT.connect_timeout, Duration(6s));
    EXPECT_EQ(PRELAUNCH_CLIENT.timeout, Duration(15s));
    EXPECT_EQ(VERIFY_CLIENT.connect_timeout, Duration(15s));
    EXPECT_EQ(VERIFY_CLIENT.timeout, std::nullopt);
    EXPECT_EQ(INSTALL_CLIENT.connect_timeout, Duration(30s));
    EXPECT_EQ(INSTALL_CLIENT.timeout, std::nullopt);
    EXPECT_EQ(DEFAULT_TIMEOUT, Duration(30s));
}

TEST(ClientIdentity, StatusText) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(304), "304 Not Modified");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    // A code with no known reason phrase is shown as the bare number.
    EXPECT_EQ(status_text(599), "599");
}

TEST(ClientIdentity, BuildRejectsBadSettings) {
    // A user agent containing CR LF must make build() fail, and so must root PEM text that does
    // not parse as a certificate. A plain user agent must build.
    EXPECT_FALSE(Client::builder().user_agent("vorn\r\nX-Injected: 1").build());
    EXPECT_FALSE(Client::builder().user_agent(std::string(USER_AGENT)).add_root_certificate_pem("not a certificate").build());
    EXPECT_TRUE(Client::builder().user_agent(std::string(USER_AGENT)).build());
}

// Under wine, libcurl's Schannel reads a connection that the server closes
// to end the body as a failed receive, and wine's TLS layer leaves a chain
// unchecked when no authority is handed in; the cases that rest on either are
// left out there.
#ifdef _WIN32
const bool UNDER_WINE = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
// Off Windows this is a constant false, so the checks guarded by it always run.
constexpr bool UNDER_WINE = false;
#endif

class HttpTest : public testing::Test {
protected:
    // The shared server persists across tests, so a path routed here stays routed for later tests.
    HttpsServer& server = HttpsServer::shared();

    // Builds with the shared server's Site, so its test authority is the trusted root. `settings`
    // sets the client's time-outs.
    Client client(ClientSettings settings = {}) {
        auto built = build_client(settings, server.site());
        EXPECT_TRUE(built) << (built ? "" : built.error().full());
        return std::move(*built);
    }

    // Reads in pieces of `piece` bytes until a read returns 0. A failed read is flagged and ends
    // the loop with whatever body was read so far.
    static std::string read_all(Response& response, std::size_t piece = 65536) {
        std::string body;
        std::string buffer(piece, '\0');
        for (;;) {
            auto n = response.read(buffer.data(), buffer.size());
            EXPECT_TRUE(n) << (n ? "" : n.error().full());
            if (!n || *n == 0) return body;
            body.append(buffer.data(), *n);
        }
    }

    // Reads until the body fails; the error, or none when the body ended.
    static std::optional<Error> read_until_error(Response& response) {
        char buffer[4096];
        for (;;) {
            auto n = response.read(buffer, sizeof buffer);
            if (!n) return std::move(n).error();
            if (*n == 0) return std::nullopt;
        }
    }
};

TEST_F(HttpTest, GetStreamsTheBodyAndSendsTheUserAgent) {
    std::string body(300000, '\0');
    // A byte pattern that shifts with position, so lost, repeated or reordered pieces change the
    // body.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    server.serve_bytes("/plain", body);

    auto response = client().get(server.url("/plain")).send();
    ASSERT_TRUE(response) << response.error().full();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->status_text(), "200 OK");
    EXPECT_EQ(response->content_length(), body.size());
    EXPECT_EQ(response->url(), server.url("/plain"));
    // Pieces of 1000 bytes take 300 reads for the 300000-byte body.
    EXPECT_EQ(read_all(*response, 1000), body);
    char after_end;
    auto again = response->read(&after_end, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u) << "the end of the body stays the end";

    auto seen = server.requests_for("/plain");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user_agent, "vorn-launcher/0.1.3");
    EXPECT_EQ(seen[0].method, "GET");
}

TEST_F(HttpTest, ABodyLargerThanTheBufferSurvivesASlowReader) {
    // The transfer pauses while nobody reads and resumes on the next read.
    std::string body(12 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    server.serve_bytes("/big", body);

    auto response = client().get(server.url("/big")).send();
    ASSERT_TRUE(response);
    // Nobody reads for 200 ms while the server keeps sending. A transfer that did not pause would
    // have to hold far more than one buffer.
    std::this_thread::sleep_for(200ms);
    char first[10];
    ASSERT_TRUE(response->read(first, sizeof first));
    std::this_thread::sleep_for(100ms);
    // An odd piece size of 333 makes reads straddle whatever pieces the transfer delivers.
    std::string rest = read_all(*response, 333);
    EXPECT_EQ(std::string(first, 10) + rest, body);
}

TEST_F(HttpTest, ErrorStatusFailsAndOthersPass) {
    struct Case {
        int status;
        std::string error;  // empty: passes
    };
    // 1xx to 3xx pass. 4xx and 5xx fail with a client or server error naming the status text and
    // URL. 399 and 599 have no phrase, so only the number appears.
    const std::vector<Case> cases = {
        {200, ""},
        {204, ""},
        {304, ""},
        {399, ""},
        {400, "HTTP status client error (400 Bad Request) for url ({})"},
        {404, "HTTP status client error (404 Not Found) for url ({})"},
        {499, "HTTP status client error (499) for url ({})"},
        {500, "HTTP status server error (500 Internal Server Error) for url ({})"},
        {503, "HTTP status server error (503 Service Unavailable) for url ({})"},
        {599, "HTTP status server error (599) for url ({})"},
    };
    Client http = client();
    for (const auto& c : cases) {
        std::string path = "/status/" + std::to_string(c.status);
        // 204 and 304 replies carry no body, so none is routed for them.
        server.reply(path, c.status, c.status == 204 || c.status == 304 ? "" : "page");
        auto response = http.get(server.url(path)).send();
        ASSERT_TRUE(response) << c.status << ": " << response.error().full();
        EXPECT_EQ(response->status(), c.status);
        auto checked = std::move(*response).error_for_status();
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.status;
        } else {
            ASSERT_FALSE(checked) << c.status;
            // The expected text is chosen at run time, so fmt::runtime is needed to format it with
            // the URL.
            EXPECT_EQ(checked.error().full(), fmt::format(fmt::runtime(c.error), server.url(path)));
        }
    }
}

TEST_F(HttpTest, AnnouncedLengthAndBodyEndings) {
    Reply chunked;
    chunked.body = std::string(50000, 'c');
    chunked.framing = Reply::Framing::Chunked;
    server.route("/chunked", chunked);
    Reply closed;
    closed.body = std::string(50000, 'z');
    closed.framing = Reply::Framing::Close;
    server.route("/close", closed);

    Client http = client();
    for (const char* path : {"/chunked", "/close"}) {
        if (UNDER_WINE && std::string_view(path) == "/close") continue;
        auto response = http.get(server.url(path)).send();
        ASSERT_TRUE(response) << path;
        // Chunked and close-delimited bodies announce no length, yet all 50000 bytes must still
        // arrive.
        EXPECT_EQ(response->content_length(), std::nullopt) << path;
        EXPECT_EQ(read_all(*response).size(), 50000u) << path;
    }
}

TEST_F(HttpTest, ABodyShortOfItsAnnouncedLengthCanEndWhereItStops) {
    if (UNDER_WINE) GTEST_SKIP() << "both bodies end with their connection";
    // The caller sees the end and the announced length, so it can name both counts.
    Reply cut;
    cut.body = std::string(200000, 'x');
    // Sends 70000 of the 200000 announced bytes, then stops.
    cut.cut_after = 70000;
    server.route("/cut", cut);
    Reply short_body;
    short_body.body = std::string(500, 's');
    short_body.announced_length = 1000;
    server.route("/short", short_body);

    Client http = client();
    for (auto [path, got, announced] : {std::tuple{"/cut", 70000u, 200000u}, std::tuple{"/short", 500u, 1000u}}) {
        auto response = http.get(server.url(path)).send();
        ASSERT_TRUE(response) << path;
        // Must come before the first read. It makes an early stop a normal end (read returns 0)
        // instead of an error.
        response->accept_short_body();
        EXPECT_EQ(response->content_length(), announced) << path;
        EXPECT_EQ(read_all(*response).size(), got) << path;
        char byte;
        auto later = response->read(&byte, 1);
        ASSERT_TRUE(later) << path;
        EXPECT_EQ(*later, 0u) << path;

        // The whole body taken at once is still no body at all.
        auto again = http.get(server.url(path)).send();
        ASSERT_TRUE(again) << path;
        // The second request does not call accept_short_body, so text() must fail on the same
        // short body.
        EXPECT_FALSE(again->text()) << path;
    }
}

TEST_F(HttpTest, ABodyThatBreaksOffIsAReadError) {
    Reply cut;
    cut.body = std::string(200000, 'x');
    cut.cut_after = 70000;
    server.route("/cut", cut);
    Reply short_body;
    short_body.body = std::string(500, 's');
    short_body.announced_length = 1000;
    server.route("/short", short_body);
    Reply cut_chunked = cut;
    cut_chunked.framing = Reply::Framing::Chunked;
    server.route("/cut-chunked", cut_chunked);

    struct Case {
        const char* path;
        bool accept_short_body;
    };
    // Without an announced length nothing tells a short body from a broken one.
    const Case cases[] = {{"/cut", false}, {"/short", false}, {"/cut-chunked", false}, {"/cut-chunked", true}};
    Client http = client();
    for (const Case& c : cases) {
        auto response = http.get(server.url(c.path)).send();
        ASSERT_TRUE(response) << c.path;
        if (c.accept_short_body) response->accept_short_body();
        auto error = read_until_error(*response);
        ASSERT_TRUE(error) << c.path << " ended without an error";
        EXPECT_THAT(error->message(), StartsWith("error reading response body for url (" + server.url(c.path) + "): "));
        char byte;
        auto later = response->read(&byte, 1);
        EXPECT_FALSE(later) << "a failed body stays failed";
    }
}

TEST_F(HttpTest, TimeOutBeforeTheHeaders) {
    server.hold("/silent");
    // A 300 ms total time-out against a server that never answers. The bounds check that the wait
    // ends near 300 ms and well before 2 s.
    Client http = client({std::nullopt, 300ms});
    auto start = Clock::now();
    auto response = http.get(server.url("/silent")).send();
    auto took = Clock::now() - start;
    // Held requests are let go before the assertions, so a failure does not leave the server
    // stuck.
    server.release_holds();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "error sending request for url (" + server.url("/silent") + "): operation timed out");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
}

TEST_F(HttpTest, LateAnswerPastTheTimeOutFails) {
    Reply late;
    // Headers come 1500 ms late, well past the 300 ms limit.
    late.delay_headers = 1500ms;
    late.body = "late";
    server.route("/late", late);
    auto response = client({std::nullopt, 300ms}).get(server.url("/late")).send();
    EXPECT_FALSE(response);
}

TEST_F(HttpTest, TimeOutInTheMiddleOfTheBody) {
    Reply stall;
    stall.body = std::string(100000, 'm');
    // 20000 bytes arrive and then the server goes silent, so got must be exactly 20000.
    stall.hold_after = 20000;
    server.route("/stall", stall);

    // The limits of these tests leave room for a TLS set-up on a loaded machine.
    auto response = client({std::nullopt, 1s}).get(server.url("/stall")).send();
    ASSERT_TRUE(response);
    char buffer[4096];
    std::size_t got = 0;
    Clock::time_point last_byte = Clock::now();
    std::optional<Error> error;
    for (;;) {
        auto n = response->read(buffer, sizeof buffer);
        if (!n) {
            error = std::move(n).error();
            break;
        }
        // A read of 0 here would mean the body ended quietly instead of timing out.
        ASSERT_GT(*n, 0u) << "the body cannot end early";
        got += *n;
        last_byte = Clock::now();
    }
    // Measured from the last byte received. This shows the 1 s limit applies to the silence after
    // it, not only to the time since the request began.
    auto waited = Clock::now() - last_byte;
    server.release_holds();
    EXPECT_EQ(got, 20000u);
    EXPECT_EQ(error->message(), "error reading response body for url (" + server.url("/stall") + "): operation timed out");
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 3s);
}

// A job's cancel flag ends a wait on a stalled server soon after it is set,
// before the headers, inside a streamed body and inside a body taken whole.
TEST_F(HttpTest, CancelEndsAStalledTransferLongBeforeItsTimeOut) {
    enum class Wait { Send, Read, Text };
    struct Case {
        const char* path;
        Wait wait;
    };
    Reply stalled;
    // 3 MiB are routed and the server holds after 1 MiB, so the body stalls midway.
    // "/cancel/silent" gets no reply at all.
    stalled.body = std::string(3 << 20, 's');
    stalled.hold_after = 1 << 20;
    server.hold("/cancel/silent");
    server.route("/cancel/body", stalled);
    server.route("/cancel/whole", stalled);
    const Case cases[] = {{"/cancel/silent", Wait::Send}, {"/cancel/body", Wait::Read}, {"/cancel/whole", Wait::Text}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // The 20 s time-out is four times the 5 s bound checked below. Only the cancel flag handed
        // to cancel_on can end the wait in time.
        auto built = Client::builder().user_agent(std::string(USER_AGENT)).timeout(20s).cancel_on(flag)
                         .add_root_certificate_pem(test::test_ca_pem()).build();
        ASSERT_TRUE(built);
        // Set while the wait under test runs: a body's cancel comes after its headers.
        std::optional<Clock::time_point> set_at;
        std::thread canceller;
        // The helper thread waits 500 ms, records set_at, then sets the flag. set_at proves the
        // error came after the cancel.
        const auto cancel_soon = [&] {
            canceller = std::thread([&] {
                std::this_thread::sleep_for(500ms);
                set_at = Clock::now();
                flag->store(true);
            });
        };
        // send() blocks on the silent server, so its cancel must be started before the call. The
        // body cases start theirs only once headers have arrived.
        if (c.wait == Wait::Send) cancel_soon();
        std::optional<Error> error;
        auto response = built->get(server.url(c.path)).send();
        if (c.wait != Wait::Send && response) cancel_soon();
        if (!response) {
            error = std::move(response).error();
        } else if (c.wait == Wait::Read) {
            error = read_until_error(*response);
        } else if (c.wait == Wait::Text) {
            auto body = response->text();
            if (!body) error = std::move(body).error();
        }
        const auto ended = Clock::now();
        // The canceller captures locals by reference, so it is joined before they can go out of
        // scope.
        if (canceller.joinable()) canceller.join();
        ASSERT_TRUE(error) << "the transfer ended without an error";
        ASSERT_TRUE(set_at) << "ended before the cancel: " << error->full();
        EXPECT_THAT(error->full(), testing::EndsWith(": cancelled"));
        EXPECT_THAT(error->full(), HasSubstr(server.url(c.path)));
        // Only a cancel during the body leaves a response behind; a cancel before the headers
        // makes send() fail.
        EXPECT_EQ(response.has_value(), c.wait != Wait::Send);
        const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(ended - *set_at);
        // Prints the measured delay for information. Only the 5 s bound is asserted.
        std::printf("cancel of %s took effect after %lld ms\n", c.path, static_cast<long long>(lag.count()));
        EXPECT_LT(lag, 5s) << "the 20 s time-out, not the cancel, ended it";
    }
    server.release_holds();
}

TEST_F(HttpTest, ASlowBodyThatNeverStallsGoesOn) {
    Reply drip;
    drip.body = std::string(1200, 'd');
    // Twelve pieces of 100 bytes, 250 ms apart. No single gap reaches the 1 s time-out, though the
    // whole body takes about 2.75 s.
    drip.drip_bytes = 100;
    drip.drip_interval = 250ms;
    server.route("/drip", drip);

    Client http = client({std::nullopt, 1s});
    auto start = Clock::now();
    auto response = http.get(server.url("/drip")).send();
    ASSERT_TRUE(response);
    EXPECT_EQ(read_all(*response, 64), drip.body);
    EXPECT_GE(Clock::now() - start, 2500ms) << "the body must have taken far longer than one time-out";
}

TEST_F(HttpTest, TheWholeBodyWaitIsOneTimeOut) {
    Reply drip;
    drip.body = std::string(1200, 'd');
    drip.drip_bytes = 100;
    drip.drip_interval = 250ms;
    server.route("/drip-json", drip);

    auto response = client({std::nullopt, 1s}).get(server.url("/drip-json")).send();
    ASSERT_TRUE(response);
    auto start = Clock::now();
    // The same dripping body taken whole with text() must fail after about one time-out. A
    // whole-body wait has one 1 s limit, not one per piece.
    auto text = response->text();
    auto took = Clock::now() - start;
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().full(),
              "error decoding response body for url (" + server.url("/drip-json") + "): operation timed out");
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 2s);
}

TEST_F(HttpTest, AReadWaitsNoLongerThanTheCallersDeadline) {
    // Every piece comes well within the client's time-out; only the deadline
    // shared by all the reads can end this body.
    Reply drip;
    // At 10 bytes per 300 ms, 2000 bytes would take a minute, and no gap comes near the client's 5
    // s time-out.
    drip.body = std::string(2000, 'd');
    drip.drip_bytes = 10;
    drip.drip_interval = 300ms;
    server.route("/trickle", drip);

    auto response = client({std::nullopt, 5s}).get(server.url("/trickle")).send();
    ASSERT_TRUE(response);
    const auto start = Clock::now();
    const auto deadline = start + 1s;
    char buffer[100];
    std::size_t got = 0;
    std::optional<Error> error;
    for (;;) {
        // Every read shares the same deadline one second after the start. Only about three pieces
        // fit, so got stays under 100.
        auto n = response->read(buffer, sizeof buffer, deadline);
        if (!n) {
            error = std::move(n).error();
            break;
        }
        ASSERT_GT(*n, 0u);
        got += *n;
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(error->message(), "error reading response body for url (" + server.url("/trickle") + "): operation timed out");
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 1800ms);
    EXPECT_LT(got, 100u);
}

TEST_F(HttpTest, RequestTimeOutLimitsTheWholeRequest) {
    Reply flow;
    // At 100 bytes per 50 ms, 8000 bytes would take about 4 s, and bytes never stop flowing.
    flow.body = std::string(8000, 'f');
    flow.drip_bytes = 100;
    flow.drip_interval = 50ms;
    server.route("/flow", flow);

    Client http = client({std::nullopt, 5s});
    auto start = Clock::now();
    // The per-request 1500 ms time-out replaces the client's 5 s and bounds the whole request,
    // including a body that keeps flowing.
    auto response = http.get(server.url("/flow")).timeout(1500ms).send();
    ASSERT_TRUE(response);
    auto error = read_until_error(*response);
    auto took = Clock::now() - start;
    ASSERT_TRUE(error) << "a steadily flowing body must still end at the request time-out";
    EXPECT_THAT(error->message(), StartsWith("error reading response body for url (" + server.url("/flow") + "): "));
    EXPECT_GE(took, 1450ms);
    EXPECT_LT(took, 3s);
}

TEST_F(HttpTest, TenRedirectsAreFollowedAndTheEleventhFails) {
    // "/ten/0" leads through ten redirects and must be followed to its body. "/eleven/0" needs one
    // hop more.
    server.redirect_chain("/ten", 10, "arrived");
    server.redirect_chain("/eleven", 11, "never");
    Client http = client();

    auto followed = http.get(server.url("/ten/0")).send();
    ASSERT_TRUE(followed) << followed.error().full();
    EXPECT_EQ(followed->status(), 200);
    EXPECT_EQ(followed->text().value_or(""), "arrived");
    // Hops 0 to 10 must each be requested exactly once, and each with the launcher's user agent.
    for (int hop = 0; hop <= 10; ++hop) {
        auto seen = server.requests_for("/ten/" + std::to_string(hop));
        ASSERT_EQ(seen.size(), 1u) << hop;
        EXPECT_EQ(seen[0].user_agent, USER_AGENT) << hop;
    }

    auto refused = http.get(server.url("/eleven/0")).send();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), StartsWith("error sending request for url (" + server.url("/eleven/0") + "): "));
    // The client must give up before asking for the last hop.
    EXPECT_TRUE(server.requests_for("/eleven/11").empty());
}

TEST_F(HttpTest, UserAgentSurvivesARedirectToAnotherHost) {
    HttpsServer& other = HttpsServer::second();
    // The first hop goes to the second server under the name localhost and the second hop comes
    // back. 301 and 307 both carry the user agent across hosts.
    server.redirect("/away", other.localhost_url("/there"), 301);
    other.redirect("/there", server.url("/back"), 307);
    server.serve_bytes("/back", "home");

    auto response = client().get(server.url("/away")).send();
    ASSERT_TRUE(response) << response.error().full();
    EXPECT_EQ(response->text().value_or(""), "home");
    auto there = other.requests_for("/there");
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].user_agent, USER_AGENT);
    // The Host header keeps the localhost name and the second server's port.
    EXPECT_EQ(there[0].host, "localhost:" + std::to_string(other.port()));
    ASSERT_EQ(server.requests_for("/back").size(), 1u);
    EXPECT_EQ(server.requests_for("/back")[0].user_agent, USER_AGENT);
}

TEST_F(HttpTest, AnUntrustedCertificateFails) {
    HttpsServer& stranger = HttpsServer::untrusted();
    stranger.serve_bytes("/hello", "hi");
    auto response = client().get(stranger.url("/hello")).send();
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message(), StartsWith("error sending request for url (" + stranger.url("/hello") + "): "));
    // Schannel's words name a "Certificate", OpenSSL's a "certificate".
    EXPECT_THAT(response.error().message(), AnyOf(HasSubstr("certificate"), HasSubstr("Certificate")));
    // The handshake fails before any request reaches the untrusted server's log.
    EXPECT_TRUE(stranger.requests_for("/hello").empty());

    // Nor is the test authority trusted unless it is handed in.
    server.serve_bytes("/hello", "hi");
    // A Site with no authority text, so the client trusts nothing that the test server's
    // certificate chains to.
    auto plain = build_client({}, Site{server.base(), ""});
    ASSERT_TRUE(plain);
    if (!UNDER_WINE) {
        EXPECT_FALSE(plain->get(server.url("/hello")).send());
    }

    // A redirect into the untrusted server fails the same way.
    server.redirect("/to-stranger", stranger.url("/hello"));
    EXPECT_FALSE(client().get(server.url("/to-stranger")).send());
}

TEST_F(HttpTest, AddressesThatCannotBeRequested) {
    // A redirect from https to plain http on the same port.
    server.redirect("/downgrade", "http://127.0.0.1:" + std::to_string(server.port()) + "/plain-http");
    // Started and then stopped, so its URL names a port where nothing listens any more.
    HttpsServer gone;
    std::string gone_url = gone.url("/x");
    gone.stop();

    Client http = client({std::nullopt, 2s});
    // Four refusals: text that is not a URL, a plain-http address, an https-to-http redirect, and
    // a stopped server. Each must fail at send with the URL in the message.
    for (const std::string& url : {std::string("not an address"), std::string("http://127.0.0.1:1/x"),
                                   server.url("/downgrade"), gone_url}) {
        auto response = http.get(url).send();
        ASSERT_FALSE(response) << url;
        EXPECT_THAT(response.error().message(), StartsWith("error sending request for url (" + url + "): ")) << url;
    }
}

TEST_F(HttpTest, JsonHandsTheBodyToTheParserAndWrapsItsError) {
    server.serve_bytes("/doc", "{\"a\": 1}");
    Client http = client();
    auto parse_ok = [](std::string_view text) -> Result<std::size_t> { return text.size(); };
    auto parse_bad = [](std::string_view) -> Result<int> { return Error("missing field `x` at line 1 column 8"); };

    auto good = http.get(server.url("/doc")).send();
    ASSERT_TRUE(good);
    // parse_ok returns the body length: `{"a": 1}` is 8 characters.
    EXPECT_EQ(good->json(parse_ok).value_or(0), 8u);

    auto bad = http.get(server.url("/doc")).send();
    ASSERT_TRUE(bad);
    auto parsed = bad->json(parse_bad);
    ASSERT_FALSE(parsed);
    // message() is only the outer text. full() adds ": " and the parser's own error after it.
    EXPECT_EQ(parsed.error().message(), "error decoding response body for url (" + server.url("/doc") + ")");
    EXPECT_EQ(parsed.error().full(), "error decoding response body for url (" + server.url("/doc") +
                                         "): missing field `x` at line 1 column 8");
}

TEST_F(HttpTest, CodingsArePassedOnAsTheyArrived) {
    // 8 MiB that pack into a few kilobytes: decoded, they would pass any limit
    // that a caller sets on what it receives.
    const std::string plain(8 << 20, ' ');
    const std::string packed = test::gzip(plain);
    // The 8 MiB of spaces must compress below 64 KiB. That confirms the body really is tightly
    // packed.
    ASSERT_LT(packed.size(), 64u * 1024);
    struct Case {
        const char* path;
        Reply::Framing framing;
        const char* header;
        const char* value;
    };
    const Case cases[] = {
        {"/te-gzip-chunked", Reply::Framing::Chunked, "Transfer-Encoding", "gzip"},
        {"/te-gzip-closed", Reply::Framing::Close, "Transfer-Encoding", "gzip"},
        {"/te-gzip-length", Reply::Framing::Length, "Transfer-Encoding", "gzip"},
        {"/te-deflate-chunked", Reply::Framing::Chunked, "Transfer-Encoding", "deflate"},
        {"/ce-gzip", Reply::Framing::Length, "Content-Encoding", "gzip"},
        {"/ce-gzip-chunked", Reply::Framing::Chunked, "Content-Encoding", "gzip"},
    };
    Client http = client();
    for (const Case& c : cases) {
        // A transfer coding other than chunked ends the body with the connection.
        const bool ends_with_connection = c.framing == Reply::Framing::Close ||
                                          (std::string_view(c.header) == "Transfer-Encoding" &&
                                           c.framing != Reply::Framing::Chunked);
        if (UNDER_WINE && ends_with_connection) continue;
        Reply reply;
        reply.body = packed;
        reply.framing = c.framing;
        reply.headers = {{c.header, c.value}};
        server.route(c.path, reply);

        auto streamed = http.get(server.url(c.path)).send();
        ASSERT_TRUE(streamed) << c.path << ": " << streamed.error().full();
        // The streamed body must match the packed bytes exactly, for both header kinds and every
        // framing.
        EXPECT_TRUE(read_all(*streamed) == packed) << c.path;
        auto whole = http.get(server.url(c.path)).send();
        ASSERT_TRUE(whole) << c.path;
        // A limit of exactly packed.size() passes only because nothing is decoded. The 8 MiB
        // decoded form would exceed it.
        auto text = whole->text(packed.size());
        ASSERT_TRUE(text) << c.path << ": " << text.error().full();
        EXPECT_TRUE(*text == packed) << c.path;
    }
}

TEST_F(HttpTest, TheWholeBodyStopsAtItsLimit) {
    constexpr std::size_t LIMIT = 100000;
    struct Case {
        std::string path;
        Reply reply;
        std::string cause;  // empty: accepted
    };
    auto make = [](std::size_t size, Reply::Framing framing, bool endless = false,
                   std::optional<std::uint64_t> announced = std::nullopt) {
        Reply reply;
        reply.body = std::string(size, 'b');
        reply.framing = framing;
        reply.endless = endless;
        reply.announced_length = announced;
        return reply;
    };
    const std::string larger = fmt::format("the body is larger than the {} bytes allowed", LIMIT);
    // A body of exactly LIMIT bytes passes under either framing. An announced length over LIMIT,
    // even 1 << 40 bytes, is refused from the header alone. Chunked and close-delimited bodies are
    // refused once the bytes received pass LIMIT.
    const std::vector<Case> cases = {
        {"/limit/exact", make(LIMIT, Reply::Framing::Length), ""},
        {"/limit/exact-chunked", make(LIMIT, Reply::Framing::Chunked), ""},
        {"/limit/announced", make(LIMIT + 1, Reply::Framing::Length),
         fmt::format("the body announces {} bytes, more than the {} allowed", LIMIT + 1, LIMIT)},
        {"/limit/announced-endless", make(1000, Reply::Framing::Length, true, 1ull << 40),
         fmt::format("the body announces {} bytes, more than the {} allowed", 1ull << 40, LIMIT)},
        {"/limit/chunked", make(LIMIT + 1, Reply::Framing::Chunked), larger},
        {"/limit/endless-chunked", make(1000, Reply::Framing::Chunked, true), larger},
        {"/limit/endless-closed", make(1000, Reply::Framing::Close, true), larger},
    };
    Client http = client();
    for (const auto& c : cases) {
        server.route(c.path, c.reply);
        auto response = http.get(server.url(c.path)).send();
        ASSERT_TRUE(response) << c.path;
        // LIMIT caps the bytes text() will collect.
        auto text = response->text(LIMIT);
        if (c.cause.empty()) {
            ASSERT_TRUE(text) << c.path << ": " << text.error().full();
            EXPECT_EQ(text->size(), LIMIT);
            continue;
        }
        ASSERT_FALSE(text) << c.path;
        EXPECT_EQ(text.error().full(), "error decoding response body for url (" + server.url(c.path) + "): " + c.cause);
        char byte;
        EXPECT_FALSE(response->read(&byte, 1)) << c.path << ": a refused body stays refused";
    }
}

TEST_F(HttpTest, RunningOutOfMemoryWhileReceivingIsTheRequestsError) {
#ifdef _WIN32
    GTEST_SKIP() << "the address-space limit of one child process is a Linux facility";
#else
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space that an address-space limit cannot tell apart";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    GTEST_SKIP() << "the sanitizers reserve address space that an address-space limit cannot tell apart";
#endif
#endif
    Reply endless;
    endless.body = std::string(4096, 'e');
    endless.framing = Reply::Framing::Chunked;
    endless.endless = true;
    server.route("/endless", endless);
    const std::string url = server.url("/endless");
    const Site site = server.site();

    // The limit must bind only this process: the body is taken in a child
    // whose address space ends a little above what it already uses.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first field of /proc/self/statm is the process's total size in pages. Times the page
        // size, it gives the bytes already in the address space.
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        // Allows 256 MiB beyond the current size, so an endless body must exhaust memory long
        // before the test runner is affected.
        const rlimit limit{used + (256u << 20), used + (256u << 20)};
        // Exit codes 10 to 15 each name a different failure. 0 means only that text() failed with
        // an error mentioning "out of memory".
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
        // The child never returns into the test runner, whatever happens.
        try {
            auto built = build_client({}, site);
            if (!built) _exit(11);
            auto response = built->get(url).send();
            if (!response) _exit(12);
            auto text = response->text();
            if (text) _exit(13);
            // _exit skips the runner's destructors and atexit handlers in the forked copy, so the
            // child never returns into the test runner.
            _exit(text.error().full().find("out of memory") != std::string::npos ? 0 : 14);
        } catch (...) {
            _exit(15);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal rather than exiting means the memory limit broke it before the
    // client could report the error.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_F(HttpTest, ServesAFileByStreaming) {
    test::TempDir dir;
    std::string content(3 << 20, '\0');
    // 3 MiB of bytes cycling through 0 to 252. The odd period shows shifted or repeated blocks.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
    test::write_file(dir / "payload.bin", content);
    server.serve_file("/file", dir / "payload.bin");

    auto response = client().get(server.url("/file")).send();
    ASSERT_TRUE(response);
    // The announced length must equal the file's size, as sent by the server's serve_file.
    EXPECT_EQ(response->content_length(), content.size());
    EXPECT_EQ(read_all(*response), content);
}

}  // namespace
}  // namespace vorn::http
