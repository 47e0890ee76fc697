// Runs a command with loopback HTTPS servers at its disposal: the command
// (a Windows test program under wine) cannot run the servers itself, so it
// asks this native program for them over a loopback control port (see
// support/server_wire.h). Exits with the command's exit code.
#include "support/archive_builder.h"
#include "support/https_server.h"
#include "support/server_wire.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorn::test::ArchiveBuilder;
using vorn::test::HttpsServer;
namespace wire = vorn::test::wire;

// Carries out one control request and builds its reply. The server pointer belongs to the calling
// connection. An "open" request replaces whatever server that connection had. The "ca", "gzip" and
// "archive" operations are tested before the null check, so they work without a server.
wire::Message answer(std::unique_ptr<HttpsServer>& server, const wire::Message& request) {
    const std::string op = request.head.at("op").get<std::string>();
    wire::Message reply;
    if (op == "ca") {
        reply.blob = vorn::test::test_ca_pem();
    } else if (op == "gzip") {
        reply.blob = vorn::test::gzip(request.blob);
    } else if (op == "archive") {
        ArchiveBuilder builder;
        const std::string archive_name = request.head.at("archive_name").get<std::string>();
        std::size_t offset = 0;
        // Hands out consecutive slices of the request blob in the order the head names them: the
        // previous archive first if there is one, then each file's content in the order of
        // "files". For example, sizes 10 and 5 take bytes 0–9, then 10–14. A size that runs past
        // the blob's end throws, and serve turns that into an error reply.
        auto take = [&](std::size_t size) {
            if (offset + size > request.blob.size()) throw std::runtime_error("archive request: blob too short");
            std::string part = request.blob.substr(offset, size);
            offset += size;
            return part;
        };
        // Writes the earlier archive into the builder's work folder under the name the build will
        // use, so the build starts from that archive's bytes.
        if (request.head.contains("previous"))
            vorn::test::write_file(builder.work_dir() / archive_name, take(request.head["previous"].get<std::size_t>()));
        for (const auto& name : request.head.at("folders")) builder.folder(name.get<std::string>());
        for (const auto& file : request.head.at("files"))
            builder.file(file.at(0).get<std::string>(), take(file.at(1).get<std::size_t>()));
        const auto archive = builder.build(request.head.at("switches").get<std::vector<std::string>>(),
                                           request.head.at("items").get<std::vector<std::string>>(), archive_name);
        reply.blob = vorn::test::read_file(archive);
    } else if (op == "open") {
        server = std::make_unique<HttpsServer>(request.head.at("trusted").get<bool>() ? HttpsServer::Trust::Trusted
                                                                                       : HttpsServer::Trust::Untrusted);
        reply.head["port"] = server->port();
    } else if (!server) {
        throw std::runtime_error("no server opened on this connection");
    } else if (op == "route") {
        server->route(request.head.at("path").get<std::string>(), wire::decode(request.head.at("reply"), request.blob));
    } else if (op == "release_holds") {
        server->release_holds();
    } else if (op == "reset") {
        server->reset();
    } else if (op == "stop") {
        server->stop();
    } else if (op == "requests") {
        // Each recorded request is sent as a four-element array: method, path, user agent, host.
        auto& list = reply.head["requests"] = nlohmann::json::array();
        for (const auto& record : server->requests())
            list.push_back({record.method, record.path, record.user_agent, record.host});
    } else {
        throw std::runtime_error("unknown operation " + op);
    }
    return reply;
}

void serve(int fd) {
    // A closed peer and a failed recv both come back as 0 bytes, which read_message takes as the
    // end of input.
    auto read_some = [fd](char* buffer, std::size_t size) {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        return n > 0 ? std::size_t(n) : std::size_t{0};
    };
    auto write_all = [fd](const char* data, std::size_t size) {
        while (size > 0) {
            // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. A send of 0 or less throws,
            // which leaves the request loop through the outer catch.
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("control connection closed");
            data += n;
            size -= std::size_t(n);
        }
    };
    std::unique_ptr<HttpsServer> server;
    std::string pending;
    try {
        wire::Message request;
        while (wire::read_message(read_some, pending, request)) {
            wire::Message reply;
            // A failure in one request becomes a reply carrying only an "error" key, so the
            // connection keeps serving. Only wire or socket failures end the loop.
            try {
                reply = answer(server, request);
            } catch (const std::exception& e) {
                reply = {};
                reply.head["error"] = e.what();
            }
            wire::write_message(write_all, std::move(reply));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "https_server_host: %s\n", e.what());
    }
    // The server is destroyed before its control socket closes, so a server lives exactly as long
    // as the connection that opened it.
    server.reset();
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: https_server_host COMMAND [ARGUMENT...]\n");
        return 2;
    }
    // Ignoring SIGPIPE keeps a write to a peer that went away from killing the whole host and,
    // with it, the child's exit code.
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero from value-initialisation, so bind lets the kernel choose a free port,
    // and getsockname reads the chosen port back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("https_server_host: control port");
        return 2;
    }
    ::setenv(wire::CONTROL_PORT_VARIABLE, std::to_string(ntohs(address.sin_port)).c_str(), 1);
    // Accepts for the life of the process. Each connection gets its own detached thread and so its
    // own server. A failed accept is simply retried.
    std::thread([listener] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            std::thread(serve, fd).detach();
        }
    }).detach();

    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("https_server_host: fork");
        return 2;
    }
    // The child drops its copy of the listener and replaces itself with the command, looked up on
    // PATH. Exit code 127 reports an exec failure, as shells do.
    if (child == 0) {
        ::close(listener);
        ::execvp(argv[1], argv + 1);
        std::perror("https_server_host: exec");
        ::_exit(127);
    }
    int status = 0;
    // waitpid is retried until it succeeds, so an interrupted wait cannot lose the child's status.
    while (::waitpid(child, &status, 0) < 0) {
    }
    // _exit skips stdio's flush at exit, so buffered output is written here. A normal exit passes
    // its code through; death by a signal becomes 128 plus the signal number, for example SIGKILL
    // (9) gives 137.
    std::fflush(nullptr);
    // Servers may still be serving in their threads; none of them has anything to keep.
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
