#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

struct evp_md_ctx_st;

namespace vorn {

// The bytes as lower-case hexadecimal, two characters a byte.
std::string lower_hex(const unsigned char* bytes, std::size_t size);

// A SHA-256 digest fed piece by piece. A failure of the underlying library
// sticks: later pieces are ignored and the digest reports it at the end.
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
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
    bool started_ = false;
    bool ok_ = false;
};

}  // namespace vorn
