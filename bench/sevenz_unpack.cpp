// sevenz_unpack [--threads N] [--budget-mib N] [--blocks-ahead N] ARCHIVE
// OUT_DIR: unpacks every entry of ARCHIVE into OUT_DIR with the 7z reader,
// writing files as the launcher does, then prints the bytes written, the
// seconds taken and the peak RSS (MiB). --threads sets the LZMA2 decoder
// threads (0: all on the walking thread), --budget-mib their budget,
// --blocks-ahead the blocks decoded ahead of the walk; without them the
// reader's defaults hold.
#include "sevenz/archive.h"
#include "sevenz/lzma2_parallel.h"

#include "bench_support.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>


int main(int argc, char** argv) {
    auto settings = vorn::sevenz::detail::default_parallel_settings();
    bool changed = false;
    for (;;) {
        if (argc >= 5 && std::string(argv[1]) == "--threads") settings.threads = static_cast<unsigned>(std::stoul(argv[2]));
        else if (argc >= 5 && std::string(argv[1]) == "--budget-mib") settings.budget = std::stoull(argv[2]) << 20;
        else if (argc >= 5 && std::string(argv[1]) == "--blocks-ahead") settings.blocks_ahead = static_cast<unsigned>(std::stoul(argv[2]));
        else break;
        changed = true;
        argc -= 2;
        argv += 2;
    }
    if (changed) vorn::sevenz::detail::set_parallel_settings(settings);
    if (argc != 3) {
        std::fprintf(stderr, "usage: sevenz_unpack [--threads N] [--budget-mib N] [--blocks-ahead N] ARCHIVE OUT_DIR\n");
        return 2;
    }
    const std::filesystem::path out_dir = argv[2];
    const auto start = std::chrono::steady_clock::now();
    auto archive = vorn::sevenz::Archive::open(argv[1]);
    if (!archive) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], archive.error().full().c_str());
        return 1;
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t written = 0;
    auto walked = archive->walk([&](const vorn::sevenz::Entry& entry,
                                    vorn::sevenz::EntryStream& stream) -> vorn::Result<vorn::sevenz::WalkAction> {
        const std::filesystem::path target = out_dir / std::filesystem::u8path(entry.name);
        std::error_code ec;
        if (entry.is_directory) {
            std::filesystem::create_directories(target, ec);
            if (ec) return vorn::Error::from_code(ec).context("cannot create {}", target.string());
            return vorn::sevenz::WalkAction::Continue;
        }
        std::filesystem::create_directories(target.parent_path(), ec);
        std::FILE* file = std::fopen(target.c_str(), "wb");
        if (!file) return vorn::Error::last_errno().context("cannot create {}", target.string());
        for (;;) {
            auto got = stream.read(buffer);
            if (!got) {
                std::fclose(file);
                return std::move(got).error();
            }
            if (*got == 0) break;
            if (std::fwrite(buffer.data(), 1, *got, file) != *got) {
                std::fclose(file);
                return vorn::Error::last_errno().context("cannot write {}", target.string());
            }
            written += *got;
        }
        if (std::fclose(file) != 0) return vorn::Error::last_errno().context("cannot write {}", target.string());
        return vorn::sevenz::WalkAction::Continue;
    });
    if (!walked) {
        std::fprintf(stderr, "unpacking failed: %s\n", walked.error().full().c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu %.3f %.1f\n", static_cast<unsigned long long>(written), seconds, vorn::bench::peak_rss_mib());
    return 0;
}
