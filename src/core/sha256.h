#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace vorn {

// The bytes as lower-case hexadecimal, two characters a byte.
std::string lower_hex(const unsigned char* bytes, std::size_t size);

// A SHA-256 digest fed piece by piece, computed by the system's own library
// (OpenSSL on Linux, CNG on Windows). A failure of that library sticks:
// later pieces are ignored and the digest reports it at the end.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when the digest could not be started.
    bool started() const { return started_; }

    // False once any step has failed.
    bool update(const void* data, std::size_t size);

    // 64 lower-case hexadecimal characters; none when the digest could not be computed.
    std::optional<std::string> finish_hex();

private:
    struct Context;
    struct Free {
        void operator()(Context* ctx) const;
    };
    std::unique_ptr<Context, Free> ctx_;
    bool started_ = false;
    bool ok_ = false;
};

}  // namespace vorn
