// The loopback servers of a Windows test program: they run in the native
// https_server_host that started the program, which this side drives over
// its control port. The client under test still meets a real HTTPS server.
#include "support/https_server.h"
#include "support/server_wire.h"
#include "support/temp_dir.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace vorn::test {

namespace {

// One TCP connection to the host's control port, carrying request and reply messages. The mutex
// makes each call a whole exchange, so replies cannot be mixed between threads.
class Control {
public:
    Control() {
        // WSAStartup runs once per process, from the first Control made. Its result is kept, so
        // every later Control fails the same way.
        static const int started = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data);
        }();
        if (started != 0) throw std::runtime_error("test server: WSAStartup failed");
        // The host that started this program puts its control port in this variable.
        const char* port = std::getenv(wire::CONTROL_PORT_VARIABLE);
        if (port == nullptr)
            throw std::runtime_error(std::string("test server: ") + wire::CONTROL_PORT_VARIABLE +
                                     " is not set; run this program through https_server_host");
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Always the loopback address; only the port comes from the environment.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
        // The short-circuit also checks a failed socket() before connect would use it.
        if (socket_ == INVALID_SOCKET ||
            ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("test server: cannot reach the host on port " + std::string(port));
    }
    ~Control() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Sends one message and blocks for its reply while holding the mutex. Bytes read beyond one
    // reply stay in pending_ for the next call. A failed send, a closed connection or a reply with
    // an "error" field throws, naming the op.
    wire::Message call(wire::Message request) {
        std::lock_guard lock(mutex_);
        auto write_all = [this](const char* data, std::size_t size) {
            while (size > 0) {
                // Sends at most 1 MiB per call, so the count fits send's int parameter.
                const int n = ::send(socket_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
                if (n <= 0) throw std::runtime_error("test server: the host went away");
                data += n;
                size -= std::size_t(n);
            }
        };
        auto read_some = [this](char* buffer, std::size_t size) {
            const int n = ::recv(socket_, buffer, static_cast<int>(size), 0);
            // Returns zero for both a closed connection and an error.
            return n > 0 ? std::size_t(n) : std::size_t{0};
        };
        // The op name is taken before the request is moved away, for the error message.
        const std::string op = request.head.value("op", "");
        wire::write_message(write_all, std::move(request));
        wire::Message reply;
        if (!wire::read_message(read_some, pending_, reply)) throw std::runtime_error("test server: the host went away");
        if (reply.head.contains("error"))
            throw std::runtime_error("test server: " + op + ": " + reply.head["error"].get<std::string>());
        return reply;
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    std::mutex mutex_;
    std::string pending_;
};

// One connection shared by test_ca_pem, gzip and call_host. Each server opens its own Control.
Control& common_control() {
    static Control control;
    return control;
}

// A message with only its op set; callers add the other fields.
wire::Message op(std::string_view name) {
    wire::Message message;
    message.head["op"] = name;
    return message;
}

}  // namespace

wire::Message wire::call_host(Message request) { return common_control().call(std::move(request)); }

const std::string& test_ca_pem() {
    // Asked of the host once, then cached for the rest of the process.
    static const std::string pem = common_control().call(op("ca")).blob;
    return pem;
}

std::string gzip(std::string_view plain) {
    wire::Message request = op("gzip");
    // The plain bytes travel as the blob, and the host returns the compressed bytes the same way.
    request.blob = std::string(plain);
    return common_control().call(std::move(request)).blob;
}

// Each server owns its own control connection, so calls for one server never wait on another
// server's mutex.
struct HttpsServer::State {
    Control control;
    int port = 0;
    std::mutex mutex;
    bool stopped = false;
};

HttpsServer::HttpsServer(Trust trust) : state_(std::make_unique<State>()) {
    wire::Message request = op("open");
    request.head["trusted"] = trust == Trust::Trusted;
    // The host opens a server and answers with its port. A reply without "port" makes at() throw.
    state_->port = state_->control.call(std::move(request)).head.at("port").get<int>();
}

HttpsServer::~HttpsServer() { stop(); }

int HttpsServer::port() const { return state_->port; }

void HttpsServer::route(const std::string& path, Reply reply) {
    // The host cannot see this side's files: a file's bytes travel with the route.
    if (!reply.body_file.empty()) {
        // The file is read here, so its whole content travels in the route message.
        reply.body = read_file(reply.body_file);
        reply.body_file.clear();
    }
    wire::Message request = op("route");
    request.head["path"] = path;
    // The other Reply fields go encoded in the head, and the body goes as the blob.
    request.head["reply"] = wire::encode(reply);
    request.blob = std::move(reply.body);
    state_->control.call(std::move(request));
}

void HttpsServer::release_holds() { state_->control.call(op("release_holds")); }

void HttpsServer::reset() { state_->control.call(op("reset")); }

std::vector<RecordedRequest> HttpsServer::requests() const {
    std::vector<RecordedRequest> records;
    const wire::Message reply = state_->control.call(op("requests"));
    // Each record arrives as a four-element array in field order: method, path, user agent, host.
    for (const auto& record : reply.head.at("requests"))
        records.push_back({record.at(0).get<std::string>(), record.at(1).get<std::string>(),
                           record.at(2).get<std::string>(), record.at(3).get<std::string>()});
    return records;
}

// Marked stopped before the call, so the destructor or a second stop() never contacts the host
// again, even when this call throws.
void HttpsServer::stop() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
    }
    try {
        state_->control.call(op("stop"));
    } catch (const std::exception&) {
        // The host ends with the program; a server it already dropped is stopped.
    }
}

}  // namespace vorn::test
