#pragma once

#include "support/https_server.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

// How a test program that cannot run the loopback server itself (a Windows
// one under wine) asks a native program, https_server_host, to run it: one
// connection per server, each message a line of JSON and then the `blob`
// bytes that line announces.
namespace vorn::test::wire {

// The environment variable that gives the host's control port.
inline constexpr const char* CONTROL_PORT_VARIABLE = "VORN_TEST_SERVER_CONTROL";

struct Message {
    nlohmann::json head = nlohmann::json::object();
    std::string blob;
};

inline nlohmann::json encode(const Reply& reply) {
    nlohmann::json out;
    out["status"] = reply.status;
    out["headers"] = reply.headers;
    out["framing"] = static_cast<int>(reply.framing);
    if (reply.announced_length) out["announced_length"] = *reply.announced_length;
    out["hold_before_headers"] = reply.hold_before_headers;
    out["delay_headers_ms"] = reply.delay_headers.count();
    if (reply.hold_after) out["hold_after"] = *reply.hold_after;
    if (reply.cut_after) out["cut_after"] = *reply.cut_after;
    out["drip_bytes"] = reply.drip_bytes;
    out["drip_interval_ms"] = reply.drip_interval.count();
    out["endless"] = reply.endless;
    return out;
}

inline Reply decode(const nlohmann::json& in, std::string body) {
    Reply reply;
    reply.status = in.at("status").get<int>();
    reply.headers = in.at("headers").get<std::vector<std::pair<std::string, std::string>>>();
    reply.body = std::move(body);
    reply.framing = static_cast<Reply::Framing>(in.at("framing").get<int>());
    if (in.contains("announced_length")) reply.announced_length = in["announced_length"].get<std::uint64_t>();
    reply.hold_before_headers = in.at("hold_before_headers").get<bool>();
    reply.delay_headers = std::chrono::milliseconds(in.at("delay_headers_ms").get<long long>());
    if (in.contains("hold_after")) reply.hold_after = in["hold_after"].get<std::uint64_t>();
    if (in.contains("cut_after")) reply.cut_after = in["cut_after"].get<std::uint64_t>();
    reply.drip_bytes = in.at("drip_bytes").get<std::size_t>();
    reply.drip_interval = std::chrono::milliseconds(in.at("drip_interval_ms").get<long long>());
    reply.endless = in.at("endless").get<bool>();
    return reply;
}

// `read_some(buffer, size)` returns the bytes read, 0 at the end of the
// stream; `pending` keeps what was read beyond one message. False at a clean end.
template <class ReadSome>
bool read_message(ReadSome&& read_some, std::string& pending, Message& out) {
    char chunk[64 * 1024];
    std::size_t line_end;
    while ((line_end = pending.find('\n')) == std::string::npos) {
        const std::size_t n = read_some(chunk, sizeof chunk);
        if (n == 0) {
            if (pending.empty()) return false;
            throw std::runtime_error("test server connection: cut inside a message");
        }
        pending.append(chunk, n);
    }
    out.head = nlohmann::json::parse(pending.substr(0, line_end));
    pending.erase(0, line_end + 1);
    const std::size_t blob_size = out.head.value("blob", std::size_t{0});
    while (pending.size() < blob_size) {
        const std::size_t n = read_some(chunk, sizeof chunk);
        if (n == 0) throw std::runtime_error("test server connection: cut inside a message");
        pending.append(chunk, n);
    }
    out.blob = pending.substr(0, blob_size);
    pending.erase(0, blob_size);
    return true;
}

// `write_all(data, size)` sends every byte or throws.
template <class WriteAll>
void write_message(WriteAll&& write_all, Message message) {
    if (!message.blob.empty()) message.head["blob"] = message.blob.size();
    const std::string line = message.head.dump() + "\n";
    write_all(line.data(), line.size());
    if (!message.blob.empty()) write_all(message.blob.data(), message.blob.size());
}

#ifdef _WIN32
// One request to the host that runs this program, over a connection shared
// by the whole program; throws with the host's message when it fails.
Message call_host(Message request);
#endif

}  // namespace vorn::test::wire
