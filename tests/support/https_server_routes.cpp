/*
 * Builds the process-wide servers, the addresses and the route shorthands on top of port(),
 * route() and requests(). These helpers are the same whether a platform runs the server in-process
 * or drives it through a host. Every shorthand ends in one route() call, so a later shorthand on
 * the same path replaces an earlier one.
 */
#include "support/https_server.h"

namespace vorn::test {

// The servers every test shares, the addresses and the shorthands over
// route() and requests(): the same whichever side serves.
HttpsServer& HttpsServer::shared() {
    // A function-local static: each server starts on its first call and is stopped by its
    // destructor at static destruction.
    static HttpsServer server(Trust::Trusted);
    return server;
}

HttpsServer& HttpsServer::second() {
    // A second trusted server on its own port, so a redirect to it reaches a different origin.
    static HttpsServer server(Trust::Trusted);
    return server;
}

HttpsServer& HttpsServer::untrusted() {
    static HttpsServer server(Trust::Untrusted);
    return server;
}

std::string HttpsServer::base() const { return "https://127.0.0.1:" + std::to_string(port()); }

std::string HttpsServer::localhost_base() const { return "https://localhost:" + std::to_string(port()); }

void HttpsServer::reply(const std::string& path, int status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    route(path, std::move(reply));
}

void HttpsServer::serve_bytes(const std::string& path, std::string bytes) { reply(path, 200, std::move(bytes)); }

void HttpsServer::serve_file(const std::string& path, const std::filesystem::path& file) {
    Reply reply;
    reply.body_file = file;
    route(path, std::move(reply));
}

void HttpsServer::redirect(const std::string& path, const std::string& location, int status) {
    // An empty body with a Location header. The status defaults to 302 in the declaration.
    reply(path, status, "", {{"Location", location}});
}

void HttpsServer::redirect_chain(const std::string& prefix, int count, std::string final_body) {
    // Example: prefix "/r" with count 2 routes /r/0 to /r/1 and /r/1 to /r/2, and /r/2 serves
    // final_body. A count of 0 only serves /r/0.
    for (int i = 0; i < count; ++i) redirect(prefix + "/" + std::to_string(i), prefix + "/" + std::to_string(i + 1));
    serve_bytes(prefix + "/" + std::to_string(count), std::move(final_body));
}

void HttpsServer::hold(const std::string& path) {
    Reply reply;
    reply.hold_before_headers = true;
    route(path, std::move(reply));
}

std::vector<RecordedRequest> HttpsServer::requests_for(std::string_view path) const {
    std::vector<RecordedRequest> found;
    // Filters a copy of every record by exact path, which never includes the query.
    for (auto& record : requests())
        if (record.path == path) found.push_back(record);
    return found;
}

}  // namespace vorn::test
