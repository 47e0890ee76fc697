// Parses a manifest document given as a file, several times, and prints the
// best throughput in MB/s (10^6 bytes per second).
#include "core/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: manifest FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    // The whole file is read into memory before timing starts, so only parsing is measured; a file
    // that cannot be opened gives an empty document.
    std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double best = 1e9;
    std::size_t entries = 0;
    // Seven rounds over the same document; the fastest counts, and any parse error ends the run
    // with status 1.
    for (int round = 0; round < 7; ++round) {
        auto start = std::chrono::steady_clock::now();
        auto manifest = vorn::parse_manifest(document);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!manifest) {
            std::fprintf(stderr, "manifest: %s\n", manifest.error().full().c_str());
            return 1;
        }
        entries = manifest->files.size();
        best = std::min(best, took.count());
    }
    // Throughput is bytes over the best seconds over 10^6, so 50,000,000 bytes in 0.25 s prints
    // 200.0, followed by the entry count.
    fmt::print("{:.1f} {}\n", static_cast<double>(document.size()) / best / 1e6, entries);
    return 0;
}
