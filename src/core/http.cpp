/*
 * Performs HTTPS GET requests through libcurl's multi interface and hands back the body in pieces
 * or whole, all driven on the caller's own thread. ClientBuilder gathers settings into a Config
 * and checks the user agent; outside Windows it also builds one certificate store from the
 * system's authorities plus an extra root. The client and every Request share that Config.
 * Request::send makes a heap State that owns the easy and multi handles, points libcurl's header,
 * body and progress callbacks at it, and pumps the transfer until the final header block is in.
 * Response::read and Response::text pump further, with take_body steering bytes into the caller's
 * buffer, a bounded internal buffer or a whole-body string.
 */
#include "core/http.h"

#include <curl/curl.h>
#ifndef _WIN32
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

namespace vorn::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view TIMED_OUT = "operation timed out";
constexpr std::string_view OUT_OF_MEMORY = "out of memory";
constexpr char BODY_ANNOUNCES_TOO_MUCH[] = "the body announces {} bytes, more than the {} allowed";
constexpr char BODY_TOO_LARGE[] = "the body is larger than the {} bytes allowed";
// What the transfer may hold for a caller that reads slowly; beyond it the
// transfer is paused, so a large body never piles up in memory.
constexpr std::size_t BUFFER_LIMIT = 1 << 20;
// Requested from libcurl as its receive buffer size.
constexpr long CURL_BUFFER_SIZE = 128 * 1024;
constexpr std::string_view NOT_A_PEM_CERTIFICATE = "builder error: the extra root certificate is no PEM certificate";

// call_once runs the process-wide libcurl setup a single time, even when clients are built or
// requests sent from several threads at once; both build and send call it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Control bytes other than tab, and DEL, are refused so that a user agent cannot end its header
// line and start another. "launcher\r\nX: y" fails, while an empty value passes.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

#ifndef _WIN32
constexpr const char* FALLBACK_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Owns the certificates it holds and frees each one once. Copying is deleted so no two lists free
// the same pointer, and a move empties the source.
struct CertificateList {
    std::vector<X509*> certs;
    CertificateList() = default;
    CertificateList(const CertificateList&) = delete;
    CertificateList& operator=(const CertificateList&) = delete;
    CertificateList(CertificateList&& other) noexcept : certs(std::move(other.certs)) { other.certs.clear(); }
    ~CertificateList() {
        for (X509* cert : certs) X509_free(cert);
    }
};

// Parses PEM certificates one after another until a read fails, so any blocks after the first
// unreadable one are dropped. If the memory BIO cannot be made, the list is empty. The failing
// read that ends the loop leaves an entry on OpenSSL's per-thread error queue, which is cleared so
// later OpenSSL calls do not see it.
CertificateList read_certificates(std::string_view pem) {
    CertificateList list;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return list;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) list.certs.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();
    return list;
}

struct SystemAuthorities {
    // A folder of certificates named by the hash of their subject, where the
    // system has one: OpenSSL reads from it only the few a connection's chain
    // needs, instead of parsing every authority of the bundle first.
    std::string hashed_folder;
    // Replaced by the bundle libcurl reports, when it reports one.
    std::string bundle = FALLBACK_CA_BUNDLE;
};

// Accepts eight hex digits, a dot and one or more decimal digits, as in "9d66eef0.0". It refuses
// "9d66eef0." (nothing after the dot), "ca.pem", and names without a dot, where find gives npos.
bool is_subject_hash_name(std::string_view name) {
    const std::size_t dot = name.find('.');
    if (dot != 8 || name.size() == dot + 1) return false;
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return std::all_of(name.begin(), name.begin() + 8, hex) && std::all_of(name.begin() + 9, name.end(), digit);
}

// A folder without hash names would make every lookup fail, and so every
// connection: only one that holds them is used.
bool holds_subject_hash_names(const std::string& folder) {
    // The error_code forms keep a missing or unreadable folder from throwing. The loop stops at
    // the first error, and the folder then counts as unused.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (is_subject_hash_name(it->path().filename().string())) return true;
    return false;
}

// Where libcurl and OpenSSL were built to look; read once per process.
const SystemAuthorities& system_authorities() {
    // A static local is initialised once, even with concurrent callers. A throwaway easy handle
    // reports the paths libcurl was built with; when it names no folder, OpenSSL's default
    // certificate folder is tried.
    static const SystemAuthorities found = [] {
        SystemAuthorities authorities;
        std::string folder;
        if (CURL* probe = curl_easy_init()) {
            char* value = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr)
                authorities.bundle = value;
            value = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) folder = value;
            curl_easy_cleanup(probe);
        }
        if (folder.empty() && X509_get_default_cert_dir() != nullptr) folder = X509_get_default_cert_dir();
        if (!folder.empty() && holds_subject_hash_names(folder)) authorities.hashed_folder = folder;
        return authorities;
    }();
    return found;
}

// The system's bundle, parsed once per process for a system without a
// hashed folder: every connection of a client with an extra authority shares
// one parsed store instead of parsing the bundle again.
const CertificateList& bundle_certificates() {
    // An unreadable bundle gives an empty text and so an empty list. A store built from that list
    // then holds only the extra authority.
    static const CertificateList certs = [] {
        std::ifstream in(system_authorities().bundle, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return read_certificates(text);
    }();
    return certs;
}

// libcurl calls this for each new TLS context. SSL_CTX_set1_cert_store takes its own reference to
// the store, so the shared store stays owned by the Config and is not freed with the context.
CURLcode use_store(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}
#endif

// Only `text` is lowercased, so `prefix` must already be lowercase; "Content-Length: 5" matches
// "content-length:".
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Trailing CR and LF are stripped too, because libcurl hands each header line over with its line
// ending.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
    // A limit of 19 digits keeps value * 10 + digit below 2^64, which has 20 digits, so nothing
    // overflows. An empty value, a sign, inner spaces or any other character gives no length.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

// Gives "404 Not Found" for a known code and the bare number, such as "299", for any other.
std::string status_text(int code) {
    const char* reason = nullptr;
    switch (code) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 103: reason = "Early Hints"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non-Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 425: reason = "Too Early"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    if (reason == nullptr) return std::to_string(code);
    return fmt::format("{} {}", code, reason);
}

// Built once by ClientBuilder::build, then shared read-only by the client, its requests and their
// responses.
struct Request::Config {
    std::string user_agent;
    std::optional<Duration> connect_timeout;
    Duration timeout;
    CancelSignal cancel;
#ifdef _WIN32
    // Schannel checks against the system's store, or against this PEM text
    // alone when it is set: it cannot add one authority to the system's.
    std::string extra_ca_pem;
#else
    // The system's store plus the extra authority; null: curl's own store.
    std::shared_ptr<X509_STORE> store;
#endif
};

ClientBuilder::ClientBuilder() = default;

ClientBuilder& ClientBuilder::user_agent(std::string value) {
    user_agent_ = std::move(value);
    return *this;
}

ClientBuilder& ClientBuilder::connect_timeout(Duration value) {
    connect_timeout_ = value;
    return *this;
}

ClientBuilder& ClientBuilder::timeout(Duration value) {
    timeout_ = value;
    return *this;
}

// Replaces any PEM text given earlier; an empty text means no extra authority.
ClientBuilder& ClientBuilder::add_root_certificate_pem(std::string pem) {
    extra_ca_pem_ = std::move(pem);
    return *this;
}

ClientBuilder& ClientBuilder::cancel_on(CancelSignal flag) {
    cancel_ = std::move(flag);
    return *this;
}

// The user agent is checked here, not on each request. Each setting is copied, so the built client
// does not change when the builder is reused.
Result<Client> ClientBuilder::build() const {
    global_init();
    if (!valid_header_value(user_agent_)) return Error("builder error: the user agent is no valid header value");
    auto config = std::make_shared<Request::Config>();
    config->user_agent = user_agent_;
    config->connect_timeout = connect_timeout_;
    config->timeout = timeout_;
    config->cancel = cancel_;
#ifdef _WIN32
    // Schannel gets the PEM text untouched, so on Windows only the presence of a certificate
    // marker is checked.
    if (!extra_ca_pem_.empty()) {
        if (extra_ca_pem_.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
            return Error(std::string(NOT_A_PEM_CERTIFICATE));
        config->extra_ca_pem = extra_ca_pem_;
    }
#else
    if (!extra_ca_pem_.empty()) {
        CertificateList extra = read_certificates(extra_ca_pem_);
        if (extra.certs.empty()) return Error(std::string(NOT_A_PEM_CERTIFICATE));
        // When no extra authority is given, no store is made, and send falls back to the system's
        // folder or libcurl's own bundle.
        std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
        if (!store) return Error("builder error: cannot make a certificate store");
        const SystemAuthorities& system = system_authorities();
        // With a hashed folder, OpenSSL looks up issuers in it on demand. Without one, every
        // certificate of the parsed bundle is added.
        if (!system.hashed_folder.empty()) {
            if (X509_STORE_load_path(store.get(), system.hashed_folder.c_str()) != 1)
                return Error("builder error: cannot use the system's certificate folder");
        } else {
            // X509_STORE_add_cert takes its own reference to each certificate, so the bundle list
            // and `extra` keep and free theirs independently of the store.
            for (X509* cert : bundle_certificates().certs) X509_STORE_add_cert(store.get(), cert);
        }
        for (X509* cert : extra.certs) X509_STORE_add_cert(store.get(), cert);
        // The return values of the adds are ignored. An add that fails, for example for a
        // certificate already in the store, may leave an entry on the error queue, which is
        // cleared here.
        ERR_clear_error();
        config->store = std::move(store);
    }
#endif
    return Client(std::move(config));
}

// Only settings that are present are applied, so unset timeouts keep the builder's defaults.
Result<Client> build_client(const ClientSettings& settings, const Site& site, CancelSignal cancel) {
    ClientBuilder builder;
    if (cancel) builder.cancel_on(std::move(cancel));
    builder.user_agent(std::string(USER_AGENT));
    if (settings.connect_timeout) builder.connect_timeout(*settings.connect_timeout);
    if (settings.timeout) builder.timeout(*settings.timeout);
    if (!site.extra_ca_pem.empty()) builder.add_root_certificate_pem(site.extra_ca_pem);
    return builder.build();
}

// Every request shares the client's Config; nothing is sent until Request::send.
Request Client::get(std::string url) const { return Request(config_, std::move(url)); }

Request::Request(std::shared_ptr<const Config> config, std::string url)
    : config_(std::move(config)), url_(std::move(url)) {}

// Overrides the client timeout for this request and also bounds the transfer as a whole (see
// send).
Request& Request::timeout(Duration value) {
    timeout_ = value;
    return *this;
}

// Holds everything a transfer needs between calls. libcurl's callbacks get its address as user
// data, so it lives on the heap behind Response's unique_ptr and keeps that address when the
// Response is moved.
struct Response::State {
    std::shared_ptr<const Request::Config> config;
    std::string url;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // The longest one call may wait for progress, taken from the request timeout or the client
    // timeout.
    Duration wait_limit{};
    // Set only when the request has its own timeout; an absolute end for the whole transfer.
    std::optional<Clock::time_point> request_deadline;

    // The header block being received; only the final one is kept.
    bool block_has_location = false;
    std::optional<std::uint64_t> block_length;
    bool block_chunked = false;
    bool final_headers = false;
    int status = 0;
    // The length announced by the final block. It is absent when none was given or the body is
    // chunked.
    std::optional<std::uint64_t> content_length;

    // Bytes before buffer_pos have already been handed out; the buffer is emptied once all are.
    std::vector<char> buffer;
    std::size_t buffer_pos = 0;
    bool paused = false;
    // While a read waits, arriving bytes go straight into the caller's buffer.
    char* target = nullptr;
    std::size_t target_size = 0;
    std::size_t target_filled = 0;
    // While the whole body is taken, everything goes here, up to `sink_limit` bytes.
    std::string* sink = nullptr;
    std::size_t sink_limit = Response::NO_LIMIT;
    bool sink_overflow = false;
    // Why a callback refused data it could not take (memory ran out): an
    // exception must never unwind through libcurl, so it ends the transfer
    // and becomes this text. Kept without allocating.
    char callback_failure[128] = {};

    bool done = false;
    CURLcode result = CURLE_OK;
    // The client's cancel signal ended the transfer.
    bool cancelled = false;
    std::optional<Error> failure;
    // Set by accept_short_body, after which read ends a body cut short of its announced length
    // quietly, as if it were complete.
    bool short_body_ends = false;

    ~State() {
        // The easy handle is taken out of the multi handle before either is cleaned up. send may
        // return early with only one of them made, hence the null checks.
        if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    std::size_t buffered() const { return buffer.size() - buffer_pos; }

    // For example, with a 30 s wait_limit and a request deadline 10 s away, the wait ends in 10 s.
    // Without a request deadline, each call gets the full 30 s afresh.
    Clock::time_point deadline_from_now() const {
        auto deadline = Clock::now() + wait_limit;
        if (request_deadline && *request_deadline < deadline) deadline = *request_deadline;
        return deadline;
    }

    bool cancel_requested() const { return config->cancel && config->cancel->load(); }

    // A cancel is reported first, then a failure inside a callback, then libcurl's own message,
    // then the text for its result code.
    std::string curl_detail() const {
        if (cancelled) return std::string(CANCELLED_DETAIL);
        if (callback_failure[0] != '\0') return callback_failure;
        if (errbuf[0] != '\0') return errbuf;
        return curl_easy_strerror(result);
    }

    // Refuses the data that a callback could not take; libcurl then ends the
    // transfer with a write error, which reads as `callback_failure`.
    std::size_t refuse(std::exception_ptr failure) noexcept {
        // Rethrowing the caught exception sorts it by type. snprintf cuts a long message to 127
        // characters and allocates nothing.
        try {
            std::rethrow_exception(std::move(failure));
        } catch (const std::bad_alloc&) {
            std::snprintf(callback_failure, sizeof callback_failure, "%s", OUT_OF_MEMORY.data());
        } catch (const std::exception& e) {
            std::snprintf(callback_failure, sizeof callback_failure, "%s", e.what());
        } catch (...) {
            std::snprintf(callback_failure, sizeof callback_failure, "%s", "unknown failure while receiving");
        }
        return CURL_WRITEFUNC_ERROR;
    }

    // libcurl asks this while the transfer runs, also while nothing arrives,
    // so a stalled server cannot hold a cancelled transfer.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
        // A nonzero return makes libcurl abort the transfer; `cancelled` marks it so the error
        // reads as a cancel.
        auto* self = static_cast<State*>(user);
        if (!self->cancel_requested()) return 0;
        self->cancelled = true;
        return 1;
    }

    // Both callbacks catch everything, because an exception must not pass through libcurl's C
    // frames.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        auto* self = static_cast<State*>(user);
        try {
            return self->take_header(std::string_view(data, size * count));
        } catch (...) {
            return self->refuse(std::current_exception());
        }
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        auto* self = static_cast<State*>(user);
        try {
            return self->take_body(data, size * count);
        } catch (...) {
            return self->refuse(std::current_exception());
        }
    }

    // libcurl hands over each header line of every response it sees, including redirects and
    // interim 1xx ones. A status line starts a new block and the blank line ends it. A block is
    // final when its code is at least 200 and it is not a 3xx with a Location, which libcurl
    // follows. For 100, then 301 with Location, then 200, only the 200 block sets status and
    // content_length. A 3xx without Location is final.
    std::size_t take_header(std::string_view line) {
        const std::size_t length = line.size();
        if (line.rfind("HTTP/", 0) == 0) {
            block_has_location = false;
            block_length.reset();
            block_chunked = false;
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            bool followed = code >= 300 && code < 400 && block_has_location;
            if (code >= 200 && !followed) {
                final_headers = true;
                status = static_cast<int>(code);
                content_length = block_chunked ? std::nullopt : block_length;
            }
        } else if (iequals_prefix(line, "location:")) {
            block_has_location = !trim(line.substr(9)).empty();
        } else if (iequals_prefix(line, "content-length:")) {
            block_length = parse_length(trim(line.substr(15)));
        } else if (iequals_prefix(line, "transfer-encoding:")) {
            // A coding per header line is allowed too ("gzip", then "chunked").
            block_chunked = block_chunked || trim(line.substr(18)).find("chunked") != std::string_view::npos;
        }
        // Any return other than the full length makes libcurl fail the transfer.
        return length;
    }

    // While text runs, bytes go to the whole-body string. Otherwise they go first into the
    // caller's waiting buffer and the rest into the internal buffer.
    std::size_t take_body(char* data, std::size_t length) {
        if (sink != nullptr) {
            // Written as a subtraction so no sum can overflow, and the sink never grows past
            // sink_limit. For example, with limit 100, 90 held and 20 arriving: 20 > 10, so the
            // data is refused.
            if (length > sink_limit - sink->size()) {
                sink_overflow = true;
                return CURL_WRITEFUNC_ERROR;
            }
            sink->append(data, length);
            return length;
        }
        std::size_t room = target != nullptr ? target_size - target_filled : 0;
        // The transfer pauses only when nothing can go to the caller and the buffer already holds
        // the limit, so the buffer can pass BUFFER_LIMIT by one chunk. On a pause, libcurl keeps
        // the chunk and delivers it again after resume.
        if (room == 0 && buffered() >= BUFFER_LIMIT) {
            paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        std::size_t direct = std::min(room, length);
        if (direct > 0) {
            std::memcpy(target + target_filled, data, direct);
            target_filled += direct;
        }
        if (direct < length) {
            // A fully read buffer is reset before appending, so consumed bytes are not kept in
            // front of new ones.
            if (buffer_pos > 0 && buffer_pos == buffer.size()) {
                buffer.clear();
                buffer_pos = 0;
            }
            buffer.insert(buffer.end(), data + direct, data + length);
        }
        return length;
    }

    void collect_messages() {
        int left = 0;
        // Drains every queued message; only the DONE message for this transfer's easy handle
        // counts.
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                done = true;
                result = message->data.result;
            }
        }
    }

    // Unpausing may make libcurl deliver held data at once, so callers set `target` or `sink`
    // before calling this.
    void resume() {
        if (!paused) return;
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
    }

    // Drives the transfer until `ready` holds or the transfer ended; false when
    // `deadline` came first.
    template <typename Ready>
    bool pump(Clock::time_point deadline, Ready ready) {
        // ready is tested before and after each perform, so data already delivered needs no wait.
        // A multi-level failure ends the transfer with its message in errbuf. Each poll lasts at
        // most the time left, rounded up so that under a millisecond never becomes a busy zero
        // wait. It is also capped at CANCEL_POLL when a cancel signal exists, or 1000 ms
        // otherwise. With 2500 ms left and no signal, the waits are 1000, 1000, 500.
        for (;;) {
            if (ready() || done) return true;
            if (cancel_requested()) {
                cancelled = true;
                done = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                return true;
            }
            int running = 0;
            CURLMcode code = curl_multi_perform(multi, &running);
            if (code != CURLM_OK) {
                done = true;
                result = CURLE_FAILED_INIT;
                std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(code));
            }
            collect_messages();
            if (ready() || done) return true;
            auto now = Clock::now();
            if (now >= deadline) return false;
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            const long long longest = config->cancel ? CANCEL_POLL.count() : 1000;
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait, longest)), nullptr);
        }
    }

    Error body_error(std::string_view detail) const {
        return Error::format("error reading response body for url ({}): {}", url, detail);
    }

    // A body cut short of its announced length, which libcurl calls a partial file.
    bool ended_short() const { return result == CURLE_PARTIAL_FILE && content_length.has_value(); }
};

Result<Response> Request::send() {
    global_init();
    // Every early return below destroys the State, which releases whatever handles were made.
    auto state = std::make_unique<Response::State>();
    state->config = config_;
    state->url = url_;
    state->wait_limit = timeout_.value_or(config_->timeout);
    auto send_error = [&](std::string_view detail) {
        return Error::format("error sending request for url ({}): {}", url_, detail);
    };

    state->easy = curl_easy_init();
    state->multi = curl_multi_init();
    if (state->easy == nullptr || state->multi == nullptr) return send_error("cannot set up the transfer");
    CURL* easy = state->easy;
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals, for example for DNS timeouts, which matters in a
    // multithreaded program.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->errbuf);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, config_->user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // libcurl follows redirects itself, up to MAX_REDIRECTS.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(MAX_REDIRECTS));
    // Every address of the launcher is https; a redirect may not lead to plain http.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // A value of 2 makes libcurl check the certificate's names against the host.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps a proxy's CONNECT reply out of on_header, so its status block is never taken for the
    // final response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, CURL_BUFFER_SIZE);
    // libcurl undoes a gzip or deflate transfer coding on its own, whatever was
    // asked for, and a small body would then pass every size limit of ours as
    // gigabytes. Turning its decoders off leaves the bytes as they arrived;
    // chunked framing is undone apart from these and stays on.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
#ifdef _WIN32
    if (!config_->extra_ca_pem.empty()) {
        // CURL_BLOB_COPY makes libcurl copy the PEM text, so the blob on the stack may go away.
        curl_blob blob{const_cast<char*>(config_->extra_ca_pem.data()), config_->extra_ca_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    // A revocation server that cannot be reached (a proxy, an offline
    // authority) fails no connection, as in the system's own browser; a
    // certificate known to be revoked still does.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#else
    if (config_->store) {
        // Clearing both paths stops libcurl loading any bundle of its own, and the callback puts
        // the shared store into each TLS context. The store's raw pointer stays valid as long as
        // the Config, which the State holds.
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_store);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, config_->store.get());
    } else if (const std::string& folder = system_authorities().hashed_folder; !folder.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, folder.c_str());
    }
#endif
    if (config_->connect_timeout)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_->connect_timeout->count()));
    // The client timeout never reaches libcurl: it bounds each wait separately. A request timeout
    // is also given to libcurl and fixes request_deadline, which caps every wait of this transfer,
    // body reads included.
    if (timeout_) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_->count()));
        state->request_deadline = Clock::now() + *timeout_;
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Response::State::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Response::State::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
    if (config_->cancel) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Response::State::on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, state.get());
        // libcurl calls the progress function only when NOPROGRESS is off, so progress is switched
        // on only when a cancel signal can use it.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    if (curl_multi_add_handle(state->multi, easy) != CURLM_OK) return send_error("cannot start the transfer");

    Response::State* raw = state.get();
    // Waits only for the final headers. Body bytes arriving meanwhile have no target and collect
    // in the buffer for the first read.
    if (!state->pump(state->deadline_from_now(), [raw] { return raw->final_headers; }))
        return send_error(TIMED_OUT);
    // A transfer that ended without a final block is an error if it failed; otherwise its status
    // comes from libcurl.
    if (!state->final_headers) {
        if (state->result != CURLE_OK) return send_error(state->curl_detail());
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        state->status = static_cast<int>(code);
        state->final_headers = true;
    }
    return Response(std::move(state));
}

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return state_->status; }

const std::string& Response::url() const { return state_->url; }

std::optional<std::uint64_t> Response::content_length() const { return state_->content_length; }

void Response::accept_short_body() { state_->short_body_ends = true; }

// Consumes the response. A 4xx or 5xx becomes an error naming the status and URL; any other
// status, 3xx included, gives the response back.
Result<Response> Response::error_for_status() && {
    int code = state_->status;
    if (code >= 400 && code <= 499)
        return Error::format("HTTP status client error ({}) for url ({})", http::status_text(code), state_->url);
    if (code >= 500 && code <= 599)
        return Error::format("HTTP status server error ({}) for url ({})", http::status_text(code), state_->url);
    return std::move(*this);
}

// TimePoint::max leaves only the per-call wait limit in force.
Result<std::size_t> Response::read(char* buffer, std::size_t size) { return read(buffer, size, TimePoint::max()); }

// Buffered bytes are served before a stored failure or the end of the transfer is looked at, so
// data received before an error can still be read. A read returns 0 only at the end of a complete
// body, or of a short one after accept_short_body. With 1000 bytes announced and 600 sent, such a
// reader sees 600 bytes and then 0 instead of an error.
Result<std::size_t> Response::read(char* buffer, std::size_t size, TimePoint deadline) {
    State& s = *state_;
    if (size == 0) return std::size_t{0};
    if (s.buffered() > 0) {
        std::size_t n = std::min(size, s.buffered());
        std::memcpy(buffer, s.buffer.data() + s.buffer_pos, n);
        s.buffer_pos += n;
        if (s.buffer_pos == s.buffer.size()) {
            s.buffer.clear();
            s.buffer_pos = 0;
        }
        // Falling below the limit lets a paused transfer go on.
        if (s.buffered() < BUFFER_LIMIT) s.resume();
        return n;
    }
    // Failures are stored, so every later call returns the same error.
    if (s.failure) return *s.failure;
    if (s.done) {
        if (s.result == CURLE_OK || (s.short_body_ends && s.ended_short())) return std::size_t{0};
        s.failure = s.body_error(s.curl_detail());
        return *s.failure;
    }
    // The caller's buffer is set as the target before resuming, so bytes delivered by the unpause
    // land in it directly.
    s.target = buffer;
    s.target_size = size;
    s.target_filled = 0;
    s.resume();
    bool in_time =
        s.pump(std::min(s.deadline_from_now(), deadline), [&s] { return s.target_filled > 0 || s.buffered() > 0; });
    std::size_t filled = s.target_filled;
    s.target = nullptr;
    s.target_size = 0;
    s.target_filled = 0;
    // Bytes that arrived while the target was set are returned, and bytes that landed in the
    // buffer instead are served by calling again. A pump that came back in time with nothing has
    // seen the transfer end, so calling again reaches the end-of-transfer branch.
    if (filled > 0) return filled;
    if (s.buffered() > 0) return read(buffer, size, deadline);
    if (!in_time) {
        s.failure = s.body_error(TIMED_OUT);
        return *s.failure;
    }
    return read(buffer, size, deadline);
}

// Gathers the whole remaining body into one string of at most max_bytes. An announced length or
// buffered bytes above the limit are refused before anything more is received; a length of 5000
// against a 4096 limit, for example, fails at once. Unlike read, a body cut short is an error here
// even after accept_short_body.
Result<std::string> Response::text(std::size_t max_bytes) {
    State& s = *state_;
    auto decode = [&](std::string_view detail) {
        return decode_error(Error(std::string(detail)));
    };
    // A refusal drops what is buffered and stores the failure, so a later read fails too.
    auto refuse = [&](std::string detail) {
        s.buffer.clear();
        s.buffer_pos = 0;
        s.failure = s.body_error(detail);
        return decode(detail);
    };
    if (s.failure) return decode_error(*s.failure);
    if (s.content_length && *s.content_length > max_bytes)
        return refuse(fmt::format(BODY_ANNOUNCES_TOO_MUCH, *s.content_length, max_bytes));
    if (s.buffered() > max_bytes) return refuse(fmt::format(BODY_TOO_LARGE, max_bytes));
    std::string body(s.buffer.data() + s.buffer_pos, s.buffered());
    s.buffer.clear();
    s.buffer_pos = 0;
    // From here take_body appends straight to `body`. The never-true ready makes pump run until
    // the transfer ends or time runs out.
    s.sink = &body;
    s.sink_limit = max_bytes;
    s.resume();
    bool in_time = s.pump(s.deadline_from_now(), [] { return false; });
    s.sink = nullptr;
    // Overflow is checked first: it ends the transfer through a write error, which would otherwise
    // read as a libcurl failure.
    if (s.sink_overflow) return refuse(fmt::format(BODY_TOO_LARGE, max_bytes));
    if (!in_time) {
        s.failure = s.body_error(TIMED_OUT);
        return decode(TIMED_OUT);
    }
    if (s.result != CURLE_OK) {
        s.failure = s.body_error(s.curl_detail());
        return decode(s.curl_detail());
    }
    return body;
}

// Every error from text passes through this, so it reads as a decoding error for the URL with its
// cause kept.
Error Response::decode_error(Error cause) const {
    return std::move(cause).context("error decoding response body for url ({})", state_->url);
}

}  // namespace vorn::http
