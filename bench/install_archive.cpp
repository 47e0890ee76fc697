// Install of a large archive from a loopback HTTPS server, beside `curl -o`
// followed by `7zz x`, on one thread and on all, from the same server.
//   install_archive make DIR   writes DIR/tree (partly compressible files) for 7zz to pack
//   install_archive run ARCHIVE DIR   times the peers, then install_archive, and prints the bench lines
#include "core/install.h"
#include "core/jobs.h"
#include "platform/memory.h"
#include "support/https_server.h"

#include "bench_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using vorn::bench::seconds_of;

constexpr int FILES = 60;
constexpr std::size_t FILE_SIZE = 10 * 1024 * 1024;

int make(const fs::path& dir) {
    const fs::path tree = dir / "tree";
    std::uint64_t state = 0x2545f4914f6cdd1dull;
    std::string data(FILE_SIZE, '\0');
    for (int f = 0; f < FILES; ++f) {
        // Mostly noise with runs of text, so that the archive is about 5/6 of the data.
        for (std::size_t i = 0; i < data.size(); i += 8) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            const bool text = (i / 65536) % 6 == 0;
            for (std::size_t k = 0; k < 8; ++k)
                data[i + k] = text ? static_cast<char>('a' + (i / 8 + k) % 7) : static_cast<char>(state >> (8 * k));
        }
        const fs::path file = tree / fmt::format("d{}", f / 10) / fmt::format("f{:03}.bin", f);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    return 0;
}

// Two installs one after the other as the window starts them, each on a job
// thread of its own: the process's memory before each, its peak during it,
// and 2 s after it ended (a launcher stays open beside the game).
int memory_after_jobs(const std::string& url, const fs::path& dir, const vorn::Site& site) {
    for (int job = 1; job <= 2; ++job) {
        const fs::path install = dir / "memory";
        const double before = vorn::bench::rss_mib();
        vorn::bench::reset_peak_rss();
        auto [sender, receiver] = vorn::make_job_channel();
        vorn::JobContext context{vorn::ProgressReporter{std::move(sender), {}}, install, url, vorn::make_cancel_flag(), site};
        vorn::start_job([](vorn::JobContext c) { vorn::install_patch_job(std::move(c)); }, std::move(context));
        std::optional<vorn::Phase> last;
        // The channel closes when the job's thread has let go of everything.
        for (;;) {
            auto received = receiver.try_recv();
            if (received.status == vorn::RecvStatus::Message) {
                last = std::move(received.message);
                continue;
            }
            if (received.status == vorn::RecvStatus::Closed) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double peak = vorn::bench::peak_rss_mib();
        if (!last || !last->is<vorn::Phase::Ready>()) {
            std::fprintf(stderr, "the install job did not end in Ready\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double after = vorn::bench::rss_mib();
        fmt::print("bench install: job {}: rss before {:.1f} MiB, peak {:.1f} MiB, 2 s after {:.1f} MiB\n", job, before,
                   peak, after);
        fs::remove_all(install);
        seconds_of("sync");
    }
    return 0;
}

int run(const fs::path& archive, const fs::path& dir) {
    auto& server = vorn::test::HttpsServer::shared();
    server.serve_file("/downloads/patch.7z", archive);
    const std::string url = server.url("/downloads/patch.7z");
    const fs::path ca = dir / "ca.pem";
    std::ofstream(ca) << vorn::test::test_ca_pem();
    const double mb = static_cast<double>(fs::file_size(archive)) / 1e6;
    if (memory_after_jobs(url, dir, server.site()) != 0) return 1;

    // Two rounds, each peer then ours with dirty pages written out between
    // runs, so that neither pays for the other's writeback; the best of each counts.
    double curl = 1e9, unpack = 1e9, unpack_mt = 1e9, ours = 1e9, ours_unpack = 1e9;
    for (int round = 0; round < 2; ++round) {
        const fs::path peer_dir = dir / "peer";
        fs::create_directories(peer_dir);
        curl = std::min(curl, seconds_of(fmt::format("curl -sS --fail --cacert '{}' -o '{}/patch.7z' '{}'",
                                                     ca.string(), peer_dir.string(), url)));
        unpack = std::min(unpack, seconds_of(fmt::format("7zz x -mmt=1 -bd -bso0 -bsp0 -y -o'{}/out' '{}/patch.7z'",
                                                         peer_dir.string(), peer_dir.string())));
        fs::remove_all(peer_dir / "out");
        seconds_of("sync");
        unpack_mt = std::min(unpack_mt, seconds_of(fmt::format("7zz x -bd -bso0 -bsp0 -y -o'{}/out' '{}/patch.7z'",
                                                               peer_dir.string(), peer_dir.string())));
        fs::remove_all(peer_dir / "out");
        seconds_of("sync");

        // Our unpacking alone over the peer's copy, to show where the time goes.
        const fs::path alone = dir / "alone";
        fs::create_directories(alone);
        auto [unused_sender, unused_receiver] = vorn::make_job_channel();
        const auto unpack_start = Clock::now();
        auto unpacked = vorn::unpack_archive(peer_dir / "patch.7z", alone, vorn::make_cancel_flag(),
                                             vorn::ProgressReporter{std::move(unused_sender), {}});
        ours_unpack = std::min(ours_unpack, std::chrono::duration<double>(Clock::now() - unpack_start).count());
        if (!unpacked) {
            std::fprintf(stderr, "unpacking failed\n");
            return 1;
        }
        fs::remove_all(alone);
        fs::remove_all(peer_dir);
        seconds_of("sync");

        const fs::path install = dir / "ours";
        auto [sender, receiver] = vorn::make_job_channel();
        vorn::ProgressReporter reporter{std::move(sender), {}};
        const auto start = Clock::now();
        vorn::install_archive(vorn::InstallRequest{install, url, vorn::make_cancel_flag(), server.site()},
                              std::move(reporter));
        ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
        std::optional<vorn::Phase> last = receiver.drain_newest();
        if (!last || !last->is<vorn::Phase::Ready>()) {
            std::fprintf(stderr, "install did not end in Ready\n");
            return 1;
        }
        fs::remove_all(install);
        seconds_of("sync");
    }
    const double peer = curl + unpack;
    const double peer_mt = curl + unpack_mt;
    fmt::print("bench install: {:.1f} MB archive, ours {:.2f} s, curl {:.2f} s + 7zz-mmt1 {:.2f} s or 7zz-mt {:.2f} s\n", mb,
               ours, curl, unpack, unpack_mt);
    fmt::print("bench install: unpacking alone: ours {:.2f} s, 7zz-mmt1 {:.2f} s, ratio {:.2f}\n", ours_unpack, unpack,
               unpack / ours_unpack);
    fmt::print("bench install: unpacking alone: ours {:.2f} s, 7zz-mt {:.2f} s, ratio {:.2f}\n", ours_unpack, unpack_mt,
               unpack_mt / ours_unpack);
    fmt::print("bench install: ours {:.1f} MB/s, curl+7zz-mmt1 {:.1f} MB/s, ratio {:.2f}\n", mb / ours, mb / peer, peer / ours);
    fmt::print("bench install: ours {:.1f} MB/s, curl+7zz-mt {:.1f} MB/s, ratio {:.2f}\n", mb / ours, mb / peer_mt,
               peer_mt / ours);
    fmt::print("bench install: peak-rss {:.1f} MiB\n", vorn::bench::peak_rss_mib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // As the launcher does at start-up.
    vorn::platform::limit_heap_arenas();
    if (argc == 3 && std::string(argv[1]) == "make") return make(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "run") return run(argv[2], argv[3]);
    std::fprintf(stderr, "usage: install_archive make DIR | install_archive run ARCHIVE DIR\n");
    return 2;
}
