// Verification of a large client folder against a loopback manifest, beside
// `openssl dgst -sha256` and `sha256sum` over the same files.
//   verify make DIR    writes DIR/client (2,000 files of 1 MiB, 20,000 small ones) and DIR/manifest.json
//   verify run DIR     times the peers, then verify_files, and prints the bench lines
#include "core/verify.h"
#include "support/digest.h"
#include "support/https_server.h"

#include "bench_support.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using vorn::bench::seconds_of;

// The large files hold 2,000 MiB in all, about 2,097 MB, beside the small ones.
constexpr int LARGE_FILES = 2000;
constexpr std::size_t LARGE_SIZE = 1024 * 1024;
constexpr int SMALL_FILES = 20000;

// A xorshift generator fills eight bytes per step; state carries over between calls so no two
// files repeat, and the k bound trims the last word, so a size of 70 writes only six bytes at i =
// 64.
void fill(std::string& data, std::uint64_t& state) {
    auto* words = reinterpret_cast<unsigned char*>(data.data());
    for (std::size_t i = 0; i < data.size(); i += 8) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        for (std::size_t k = 0; k < 8 && i + k < data.size(); ++k) words[i + k] = static_cast<unsigned char>(state >> (8 * k));
    }
}

int make(const fs::path& dir) {
    const fs::path client = dir / "client";
    fs::create_directories(client);
    nlohmann::json files = nlohmann::json::object();
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::string data;
    // Each file's manifest entry is made from the very bytes just written, so a fresh client
    // always passes verification.
    auto put = [&](const std::string& name, std::size_t size) {
        data.resize(size);
        fill(data, state);
        fs::create_directories((client / name).parent_path());
        std::ofstream(client / name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        files[name] = {{"size", size}, {"sha256", vorn::test::sha256_hex(data)}};
    };
    // A hundred large files per folder, so data00 through data19.
    for (int i = 0; i < LARGE_FILES; ++i) put(fmt::format("data{:02}/big{:04}.dat", i / 100, i), LARGE_SIZE);
    // Small sizes run from 64 to 16,447 bytes; i = 3 gives 23,757 % 16,384 = 7,373, plus 64 is
    // 7,437, with 200 files per folder.
    for (int i = 0; i < SMALL_FILES; ++i) put(fmt::format("small{:03}/s{:05}.ini", i / 200, i), 64 + (i * 7919) % 16384);
    std::ofstream(dir / "manifest.json") << nlohmann::json{{"version", 1}, {"files", files}}.dump();
    return 0;
}

// Only regular files count, so directories add nothing to the MB figure.
std::uint64_t bytes_under(const fs::path& dir) {
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

int run(const fs::path& dir) {
    const fs::path client = dir / "client";
    const double mb = static_cast<double>(bytes_under(client)) / 1e6;
    // Null-separated names keep odd file names whole across find and xargs; each peer command is
    // appended to this prefix.
    const std::string files = fmt::format("cd '{}' && find . -type f -print0 | xargs -0 ", client.string());
    // Warm the page cache, then time each peer over the same files.
    seconds_of(files + "cat > /dev/null");
    // seconds_of ends the benchmark at once if a peer exits non-zero.
    const double openssl = seconds_of(files + "openssl dgst -sha256 > /dev/null");
    const double sha256sum = seconds_of(files + "sha256sum > /dev/null");

    std::ifstream in(dir / "manifest.json");
    std::string manifest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto& server = vorn::test::HttpsServer::shared();
    // The manifest is served at this path on the shared loopback server whose site verify_files is
    // given.
    server.reply("/downloads/manifest.json", 200, std::move(manifest));
    auto [sender, receiver] = vorn::make_job_channel();
    vorn::ProgressReporter reporter{std::move(sender), {}};
    const auto start = Clock::now();
    auto report = vorn::verify_files(client, server.site(), vorn::make_cancel_flag(), reporter);
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    // A pass needs both a report and no damaged entries; anything else returns 1 before any
    // figures print.
    if (!report || !report->damaged.empty()) {
        std::fprintf(stderr, "verification did not pass\n");
        return 1;
    }
    // Ratios are the peer's time over ours, so openssl at 4.0 s against ours at 2.0 s prints 2.00,
    // and above 1 means ours was faster.
    fmt::print("bench verify: {} files, {:.1f} MB, ours {:.2f} s, openssl {:.2f} s, sha256sum {:.2f} s\n",
               report->checked_count, mb, ours, openssl, sha256sum);
    fmt::print("bench verify: ours {:.1f} MB/s, openssl {:.1f} MB/s, ratio {:.2f}\n", mb / ours, mb / openssl,
               openssl / ours);
    fmt::print("bench verify: ours {:.1f} MB/s, sha256sum {:.1f} MB/s, ratio {:.2f}\n", mb / ours, mb / sha256sum,
               sha256sum / ours);
    // The peak covers the whole process so far, peers excluded since they ran as separate
    // processes.
    fmt::print("bench verify: peak-rss {:.1f} MiB\n", vorn::bench::peak_rss_mib());
    return 0;
}

}  // namespace

// Anything but make or run with one folder prints the usage and returns 2.
int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "make") return make(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "run") return run(argv[2]);
    std::fprintf(stderr, "usage: verify make|run DIR\n");
    return 2;
}
