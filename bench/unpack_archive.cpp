// unpack_archive ARCHIVE OUT_DIR: unpacks ARCHIVE into OUT_DIR through the
// launcher's own unpacking (its reads, its writes, its progress), then prints
// the seconds taken and the peak RSS (MiB).
#include "core/install.h"

#include "bench_support.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: unpack_archive ARCHIVE OUT_DIR\n");
        return 2;
    }
    std::filesystem::create_directories(argv[2]);
    auto [sender, receiver] = vorn::make_job_channel();
    const auto start = std::chrono::steady_clock::now();
    auto unpacked = vorn::unpack_archive(argv[1], argv[2], vorn::make_cancel_flag(),
                                         vorn::ProgressReporter{std::move(sender), {}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!unpacked) {
        std::fprintf(stderr, "%s\n", unpacked.error().full().c_str());
        return 1;
    }
    std::printf("%.3f %.1f\n", seconds, vorn::bench::peak_rss_mib());
    return 0;
}
