/*
 * Runs a real HTTPS server on loopback for tests. Two process-wide certificate authorities are
 * generated in memory, and each signs one server certificate. cpp-httplib serves GET requests on a
 * pool of threads. Routes map an exact path to a shared, immutable Reply that State::handle turns
 * into a response: either fixed content, or a provider that streams pieces from a BodySource while
 * honouring holds, cuts, drips and delays. One mutex guards routes, records, the hold generation
 * and the stop flag. A condition variable wakes held or pausing handlers when holds are released
 * or the server stops.
 */
#include "support/https_server.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorn::test {

namespace {

// A held request gives up on its own after this long, so that a forgotten
// hold cannot keep a server thread for the rest of a long test run.
constexpr auto MAX_HOLD = std::chrono::seconds(60);
// The largest piece handed to the sink in one provider call when no drip size is set.
constexpr std::size_t PIECE_SIZE = 256 * 1024;
// A held or dripping request keeps one of these workers busy until it ends.
constexpr std::size_t SERVER_THREADS = 32;

// Every failure in certificate set-up throws, so the test that first asks for an authority fails
// with the step named.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test certificates: ") + what); }

// A fresh P-256 key on each call, so each authority and each server certificate gets its own.
EVP_PKEY* make_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) fail("cannot make a key");
    return key;
}

// Turns the text form into an extension within the context, which supplies issuer and subject for
// "hash" and "keyid". X509_add_ext keeps its own copy, so the local one is freed.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("cannot add an extension");
    X509_EXTENSION_free(ext);
}

// Decodes the DER signature into r and s. False when either cannot be read, which makes make_cert
// sign again. Example: an r of 256 bits is DER-written in 33 bytes with a leading zero and one of
// 248 bits in 31, so both fail.
bool signature_in_full_width(const X509* cert) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    if (signature == nullptr) return false;
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* values = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    if (values == nullptr) return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(values, &r, &s);
    // 249 to 255 bits: 32 bytes, the first without the sign byte DER adds.
    auto full = [](const BIGNUM* n) { return BN_num_bits(n) > 248 && BN_num_bits(n) < 256; };
    const bool ok = full(r) && full(s);
    ECDSA_SIG_free(values);
    return ok;
}

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer` is null).
X509* make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool authority) {
    X509* cert = X509_new();
    if (cert == nullptr) fail("cannot make a certificate");
    // Version value 2 is X.509 v3, which the extensions below need.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 64-bit serial positive, since a DER INTEGER with its high bit
    // set reads as negative.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
    BN_free(number);
    // Valid from an hour before now until seven days ahead, so a small clock difference does not
    // make it not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("VORN tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A self-signed certificate names itself as issuer. Otherwise the issuer's subject is copied,
    // which is what chain building matches against.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // authority_key_identifier "keyid:always" reads the key identifier from the issuer in this
    // context. For a self-signed authority, that issuer is the certificate itself.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    if (authority) {
        // CA:TRUE and keyCertSign let a client accept this certificate as the signer of the server
        // certificate.
        add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
    } else {
        // CA:FALSE with serverAuth limits the leaf certificate to use as a TLS server certificate.
        add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth");
        // The address once more as a DNS name: libcurl's own check of a Schannel
        // connection against a given authority compares DNS names alone.
        add_extension(cert, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost");
        add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
        add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    }
    // Wine's certificate check takes an ECDSA signature's two numbers at the
    // length their encoding gives, so only a signature whose numbers are both
    // written in exactly 32 bytes verifies there. Signing is randomised:
    // signing again soon gives such a one.
    for (int attempt = 0;; ++attempt) {
        // At most 201 signings are made. After the last one, the certificate keeps whatever
        // signature it has.
        if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) fail("cannot sign a certificate");
        if (signature_in_full_width(cert) || attempt == 200) break;
    }
    return cert;
}

// Writes PEM into a memory BIO and copies the bytes out before freeing the BIO, which owns them.
std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

// An authority and the one server certificate it signed, for 127.0.0.1 and localhost.
struct Authority {
    EVP_PKEY* ca_key;
    X509* ca_cert;
    EVP_PKEY* server_key;
    X509* server_cert;
    std::string ca_pem;

    // The authority is self-signed with ca_key. The server certificate carries server_key but is
    // signed with ca_key, so it verifies only against this authority's PEM.
    explicit Authority(const char* name) {
        ca_key = make_key();
        ca_cert = make_cert(name, ca_key, nullptr, ca_key, true);
        server_key = make_key();
        server_cert = make_cert("127.0.0.1", server_key, ca_cert, ca_key, false);
        ca_pem = to_pem(ca_cert);
    }
};

// A function-local static: the authority is generated on the first call, once per process even
// with concurrent callers, and then shared by every server and test.
const Authority& trusted_authority() {
    static const Authority authority("VORN Test CA");
    return authority;
}

// An independent authority, so its server certificate fails verification against test_ca_pem().
const Authority& untrusted_authority() {
    static const Authority authority("VORN Untrusted Test CA");
    return authority;
}

// Matches names without regard to case, as HTTP header names are matched. Returns the first
// matching value, or an empty string when none matches.
std::string find_header(const Reply& reply, std::string_view name) {
    for (const auto& [key, value] : reply.headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return value;
    }
    return {};
}

// The bytes of one response body, from a string of the route or from a file.
class BodySource {
public:
    // Picks the source once. An endless body gets a pattern and the largest uint64 size. A file
    // gets its size from the file system, or 0 when that fails. Otherwise the in-memory body is
    // used.
    explicit BodySource(std::shared_ptr<const Reply> reply) : reply_(std::move(reply)) {
        if (reply_->endless) {
            pattern_ = reply_->body.empty() ? std::string("x") : reply_->body;
            size_ = std::numeric_limits<std::uint64_t>::max();
        } else if (!reply_->body_file.empty()) {
            file_.open(reply_->body_file, std::ios::binary);
            std::error_code ec;
            size_ = std::filesystem::file_size(reply_->body_file, ec);
            if (ec) size_ = 0;
        } else {
            size_ = reply_->body.size();
        }
    }

    std::uint64_t size() const { return size_; }

    bool read_at(std::uint64_t offset, char* out, std::size_t count) {
        // The pattern wraps by offset modulo its length. With pattern "ab", offset 3 and count 2,
        // the bytes are "ba".
        if (!pattern_.empty()) {
            for (std::size_t i = 0; i < count; ++i) out[i] = pattern_[(offset + i) % pattern_.size()];
            return true;
        }
        if (reply_->body_file.empty()) {
            // The provider caps count at size() minus offset, so the copy stays inside body.
            std::memcpy(out, reply_->body.data() + offset, count);
            return true;
        }
        // A file that has shrunk since construction gives a short read, reported as false, which
        // aborts the body.
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(out, static_cast<std::streamsize>(count));
        return static_cast<std::size_t>(file_.gcount()) == count;
    }

private:
    std::shared_ptr<const Reply> reply_;
    std::ifstream file_;
    std::string pattern_;
    std::uint64_t size_ = 0;
};

}  // namespace

std::string gzip(std::string_view plain) {
    // A windowBits value of 15 + 16 asks zlib for a gzip wrapper instead of a zlib one.
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: cannot start");
    // deflateBound bounds the output for this input size, so a single Z_FINISH call can write the
    // whole stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(plain.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    // total_out is the number of bytes written. The string is trimmed to it before the result is
    // checked.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("gzip: cannot finish");
    return out;
}

// Calling this first generates the trusted authority.
const std::string& test_ca_pem() { return trusted_authority().ca_pem; }

// Shared between the test thread and httplib's workers through a raw pointer captured by the
// handlers. routes, records, hold_generation and stopping are read and written only under mutex.
struct HttpsServer::State {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, std::shared_ptr<const Reply>> routes;
    std::vector<RecordedRequest> records;
    // Incremented by release_holds. A hold ends when the value differs from the one it captured,
    // so requests arriving later hold again.
    std::uint64_t hold_generation = 0;
    bool stopping = false;

    // Waits until the holds are released or the server stops.
    void hold() {
        std::unique_lock lock(mutex);
        // The generation is captured under the lock, so a release made before this point does not
        // end this hold. After MAX_HOLD the wait ends regardless.
        std::uint64_t generation = hold_generation;
        wake.wait_for(lock, MAX_HOLD, [&] { return stopping || hold_generation != generation; });
    }

    // Sleeps for `duration` unless the server stops first; false when it stops.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate's value, true when stopping, so the result is true only
        // when the full duration passed.
        return !wake.wait_for(lock, duration, [&] { return stopping; });
    }

    bool is_stopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // The shared_ptr is copied under the lock, so a concurrent route() or reset() cannot free the
    // Reply while this request uses it.
    void handle(const httplib::Request& request, httplib::Response& response) {
        std::shared_ptr<const Reply> reply;
        {
            std::lock_guard lock(mutex);
            auto found = routes.find(request.path);
            if (found != routes.end()) reply = found->second;
        }
        if (!reply) {
            // Unknown paths answer 404. The pre-routing handler has already recorded them.
            response.status = 404;
            response.set_content("no such test route", "text/plain");
            return;
        }
        // The hold and then the delay both happen before any status is set, so the client receives
        // nothing until they pass. A stop ends both and the reply is then answered.
        if (reply->hold_before_headers) hold();
        if (reply->delay_headers.count() > 0) pause(reply->delay_headers);

        response.status = reply->status;
        // Content-Type is passed with the content, defaulting to octet-stream, and is skipped in
        // the header copy below. Only that one value is set, whatever case the route used.
        std::string content_type = find_header(*reply, "Content-Type");
        if (content_type.empty()) content_type = "application/octet-stream";
        for (const auto& [name, value] : reply->headers) {
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(c));
            if (lower != "content-type") response.set_header(name, value);
        }

        // Only an in-memory, Length-framed body with no special behaviour is sent as fixed
        // content. Every other reply streams through the provider.
        bool plain = reply->framing == Reply::Framing::Length && !reply->announced_length && !reply->hold_after &&
                     !reply->cut_after && reply->drip_bytes == 0 && reply->body_file.empty() && !reply->endless;
        if (plain) {
            response.set_content(reply->body, content_type);
            return;
        }

        // The source and reply are captured by the provider, which httplib calls once per piece.
        // `announced` differs from `real` only when announced_length is set.
        auto source = std::make_shared<BodySource>(reply);
        std::uint64_t real = source->size();
        std::uint64_t announced = reply->announced_length.value_or(real);
        bool framed = reply->framing == Reply::Framing::Length;
        // Called with the number of bytes already sent. Returning false aborts and closes the
        // connection, while sink.done() ends the body cleanly. Example: a 1000-byte body with
        // cut_after 600 sends min(262144, 1000, 600) = 600 bytes, and the next call sees offset
        // 600 and returns false.
        auto provide = [this, reply, source, real, framed](std::size_t offset, httplib::DataSink& sink) -> bool {
            if (reply->cut_after && offset >= *reply->cut_after) return false;
            if (reply->hold_after && offset >= *reply->hold_after) {
                hold();
                return false;
            }
            if (offset >= real) {
                // A body shorter than its announced length ends with a closed connection.
                if (framed) return false;
                // For Chunked and Close framing, reaching the real size is a normal end.
                sink.done();
                return true;
            }
            // A piece is the smallest of the drip size (or PIECE_SIZE), the rest of the body and
            // the distance to a cut or hold point, so no byte past those points is written.
            std::uint64_t piece = reply->drip_bytes > 0 ? reply->drip_bytes : PIECE_SIZE;
            piece = std::min<std::uint64_t>(piece, real - offset);
            if (reply->cut_after) piece = std::min<std::uint64_t>(piece, *reply->cut_after - offset);
            if (reply->hold_after) piece = std::min<std::uint64_t>(piece, *reply->hold_after - offset);
            // The first piece goes out at once. Each later drip waits drip_interval, and a stop
            // during that wait aborts.
            if (reply->drip_bytes > 0 && offset > 0 && !pause(reply->drip_interval)) return false;
            // Checked before every piece, so a body that does not drip also ends between pieces
            // once stop() is called.
            if (is_stopping()) return false;
            std::vector<char> bytes(static_cast<std::size_t>(piece));
            if (!source->read_at(offset, bytes.data(), bytes.size())) return false;
            // sink.write returns false when the client has gone, which ends the provider.
            return sink.write(bytes.data(), bytes.size());
        };
        switch (reply->framing) {
            case Reply::Framing::Length:
                // Announces `announced`. When it exceeds the real size, provide returns false at
                // the real end and the client sees a body cut short. httplib's length argument is
                // unused because provide sizes each piece itself.
                response.set_content_provider(static_cast<std::size_t>(announced), content_type,
                                              [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                  return provide(offset, sink);
                                              });
                break;
            case Reply::Framing::Chunked:
                // Chunked and Close framing take provide directly. With Close there is no length,
                // so the body ends when the connection closes.
                response.set_chunked_content_provider(content_type, provide);
                break;
            case Reply::Framing::Close:
                response.set_content_provider(content_type, provide);
                break;
        }
    }
};

HttpsServer::HttpsServer(Trust trust) : state_(std::make_unique<State>()) {
    // A client that goes away while a body is being written must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // This server presents only the server certificate signed by the chosen authority, whose
    // generation is triggered here if needed.
    const Authority& authority = trust == Trust::Trusted ? trusted_authority() : untrusted_authority();
    state_->server = std::make_unique<httplib::SSLServer>(authority.server_cert, authority.server_key);
    if (!state_->server->is_valid()) throw std::runtime_error("test HTTPS server: invalid TLS set-up");
    httplib::SSLServer& server = *state_->server;
    // Replaces httplib's default task queue with a fixed pool of SERVER_THREADS workers.
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    // One request per connection: a stopping server never waits for an idle connection.
    server.set_keep_alive_max_count(1);
    // The raw pointer is valid in every handler because stop() joins the listening thread before
    // the State, owned by this object, is destroyed.
    State* state = state_.get();
    // Runs before routing for every request, so unknown paths are recorded too. Returning
    // Unhandled lets routing continue.
    server.set_pre_routing_handler([state](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(state->mutex);
        state->records.push_back(RecordedRequest{request.method, request.path, request.get_header_value("User-Agent"),
                                                 request.get_header_value("Host")});
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // A single GET pattern catches every path, and handle does the exact match against routes.
    server.Get(".*", [state](const httplib::Request& request, httplib::Response& response) {
        state->handle(request, response);
    });
    // Binding first fixes the ephemeral port before the accept loop starts on its own thread.
    state_->port = server.bind_to_any_port("127.0.0.1");
    if (state_->port <= 0) throw std::runtime_error("test HTTPS server: cannot bind to 127.0.0.1");
    state_->thread = std::thread([state] { state->server->listen_after_bind(); });
    // A stop before the accept loop runs would be missed, and the join would never end.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() returns at once when already stopped, so an earlier explicit stop is harmless.
HttpsServer::~HttpsServer() { stop(); }

int HttpsServer::port() const { return state_->port; }

void HttpsServer::route(const std::string& path, Reply reply) {
    std::lock_guard lock(state_->mutex);
    // Replaces any Reply on this path. A request already holding the old one keeps it through its
    // shared_ptr.
    state_->routes[path] = std::make_shared<const Reply>(std::move(reply));
}

// The increment under the lock, followed by notify_all, wakes every hold that began before this
// call. A hold that starts afterwards captures the new generation and waits again.
void HttpsServer::release_holds() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->hold_generation;
    }
    state_->wake.notify_all();
}

// A released request keeps the Reply it already copied, so it still answers after its route is
// cleared.
void HttpsServer::reset() {
    {
        std::lock_guard lock(state_->mutex);
        state_->routes.clear();
        state_->records.clear();
    }
    release_holds();
}

// Returns a copy taken under the lock, so the caller can use it while more requests arrive.
std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

// Setting stopping under the lock makes any later call return at once. The notify ends holds and
// pauses in progress so their handlers return rather than wait out MAX_HOLD. Then the accept loop
// is stopped and its thread joined.
void HttpsServer::stop() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->server->stop();
    if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace vorn::test
