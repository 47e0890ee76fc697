/*
 * Installs a 7z archive served by the shared local HTTPS server into two folders, one with a
 * Cyrillic name and one nested deeper than 260 characters. For each folder it checks that the last
 * progress line is "Ready", that every file from the tree arrived byte for byte and that the
 * .launcher-cache folder is gone. It then serves a manifest of sizes and SHA-256 hashes built from
 * the same tree and expects verify_files to check three files and find none damaged. Finally it
 * overwrites one file and deletes another, and expects exactly those two names to be reported.
 */
#include "core/install.h"
#include "core/utf8_path.h"
#include "core/verify.h"

#include "support/archive_builder.h"
#include "support/digest.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/phase_log.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::ArchiveBuilder;
using test::HttpsServer;
using test::read_file;
using test::write_file;

// A player whose user name and install folder are Cyrillic, with Cyrillic
// names inside the client too: every path crosses the Win32 calls as UTF-16,
// none through the ANSI code page.
//
// The same in a folder deeper than the 260 characters of old Windows paths,
// which the program's manifest declares it handles.
fs::path deep_folder(const fs::path& base) {
    fs::path folder = base / path_from_utf8("Пользователь");
    // Adds three components of 100 'a', 'b' and 'c' characters below the Cyrillic folder, so the
    // path is well over 300 characters before any file name.
    for (char c : std::string("abc")) folder /= std::string(100, c);
    return folder;
}

TEST(Win32InstallAndVerify, ACyrillicFolderIsInstalledThenVerifiedThenFoundDamaged) {
    test::TempDir sandbox;
    // SCOPED_TRACE labels each failure with the install folder in use, so a failure can be traced
    // to one of the two targets.
    for (const fs::path& install : {sandbox.path() / path_from_utf8("Пользователь") / path_from_utf8("Игры VORN"),
                                    deep_folder(sandbox.path())}) {
        SCOPED_TRACE(path_display(install));
        test::PhaseRecorder recorder;
        test::LogCapture logs;
        HttpsServer& server = HttpsServer::shared();
        // The server is shared across tests, so routes left by earlier tests are cleared before
        // new ones are added.
        server.reset();
        // Both client durations are set to 10 seconds.
        constexpr http::ClientSettings FAST{std::chrono::seconds(10), std::chrono::seconds(10)};

        ArchiveBuilder tree;
        tree.file("system/l2.ini", "ini")
            .file("system/Настройки.ini", "[Окно]\nширина=900\n")
            .file("Текстуры/Ёлка.utx", test::random_bytes(300 * 1024, 15));
        // -mx=1 asks 7z for its fastest compression.
        server.serve_file("/downloads/patch.7z", tree.build({"-mx=1"}));

        install_archive(InstallRequest{install, server.url("/downloads/patch.7z"), make_cancel_flag(), server.site()},
                        recorder.reporter, FAST);
        const auto lines = recorder.take_lines();
        ASSERT_FALSE(lines.empty());
        // Progress lines are consumed by take_lines, and the captured log is printed only when the
        // final line is not "Ready".
        ASSERT_EQ(lines.back(), "Ready") << logs.dump();
        for (const auto& [name, content] : tree.files())
            EXPECT_EQ(read_file(install / path_from_utf8(name)), content) << name;
        EXPECT_FALSE(fs::exists(install / ".launcher-cache"));

        // The manifest is built from the same tree that was installed. An untouched install
        // therefore matches it, and checked_count is the tree's three files.
        nlohmann::json files = nlohmann::json::object();
        for (const auto& [name, content] : tree.files())
            files[name] = {{"size", content.size()}, {"sha256", test::sha256_hex(content)}};
        server.reply("/downloads/manifest.json", 200, nlohmann::json{{"version", 1}, {"files", files}}.dump());
        auto report = verify_files(install, server.site(), make_cancel_flag(), recorder.reporter, FAST);
        ASSERT_TRUE(report) << fmt::format("{:#}", report.error());
        EXPECT_THAT(report->damaged, ::testing::IsEmpty());
        EXPECT_EQ(report->checked_count, 3u);

        // "changed" is far smaller than the 300 KiB original, so its size and hash both differ.
        // The deleted file must also count as damaged, and both are reported under their
        // forward-slash manifest names.
        write_file(install / path_from_utf8("Текстуры/Ёлка.utx"), "changed");
        fs::remove(install / path_from_utf8("system/Настройки.ini"));
        report = verify_files(install, server.site(), make_cancel_flag(), recorder.reporter, FAST);
        ASSERT_TRUE(report) << fmt::format("{:#}", report.error());
        EXPECT_THAT(report->damaged, ::testing::UnorderedElementsAre("Текстуры/Ёлка.utx", "system/Настройки.ini"));
    }
}

}  // namespace
}  // namespace vorn
