/*
 * Windows-only tests of the platform layer. They cover UTF-8/UTF-16 conversion, mapping Win32
 * error codes to std::errc, known folders, and the current executable and process lookup. They
 * also cover exclusive lock files, whole-file replacement and bounded reads, streamed writes
 * beneath a folder, and volume space. Further tests handle update files held by their creator, the
 * handover that moves an update over the launcher and starts it through cmd.exe with delayed
 * expansion, starting a program in its own folder, and the launcher's icon resource. Start tests
 * copy the probe program from VORN_NEW_LAUNCHER_PROBE and poll for the "started" file it is
 * expected to write. Many tests use folder names containing Cyrillic, %, !, & or ^.
 */
#include "core/config.h"
#include "core/self_update.h"
#include "core/utf8_path.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/win32.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace vorn;

namespace {

// A folder name that breaks launchers which pass paths through the ANSI
// code page or through cmd.exe's command text.
const fs::path AWKWARD = path_from_utf8("Игра 100%PATH% !x! & ^Ёлка");

// Polls every 50 ms until the file exists or the limit passes, so a 30-second limit means about
// 600 checks. Errors from exists are read as "not yet", and false is returned only on timeout.
bool wait_for_file(const fs::path& path, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (fs::exists(path, ec)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Wine's ShellExecuteExW, which cmd.exe's start uses too, expands %NAME% in
// the file name it is given; Windows does not. Under wine a program in a
// folder whose name holds % cannot be started that way at all.
bool shell_expands_percent() {
    // Windows' ntdll has no such export, so a non-null address means the tests are running under
    // wine.
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Looks at the native wide-character path, so the result does not depend on any narrow conversion.
bool holds_percent(const fs::path& path) { return path.native().find(L'%') != std::wstring::npos; }

TEST(Win32Text, Utf8AndUtf16RoundTrip) {
    const std::string cyrillic = "Пользователь\\Ёлка";
    EXPECT_EQ(platform::win32::narrow(platform::win32::widen(cyrillic)), cyrillic);
    // Ё is U+0401, which widens to a single UTF-16 unit.
    EXPECT_EQ(platform::win32::widen("Ё"), std::wstring(1, wchar_t(0x0401)));
    // An unpaired surrogate, which Windows allows in names, is no valid text.
    const std::wstring lone(1, wchar_t(0xD800));
    // A lone high surrogate narrows to EF BF BD, the UTF-8 form of U+FFFD. path_to_utf8 refuses
    // such a path with nullopt, while path_display substitutes the replacement character.
    EXPECT_EQ(platform::win32::narrow(lone), "\xEF\xBF\xBD");
    EXPECT_EQ(path_to_utf8(fs::path(lone)), std::nullopt);
    EXPECT_EQ(path_display(fs::path(lone)), "\xEF\xBF\xBD");
}

TEST(Win32Errors, CodesKeepTheirKindAndGetTheSystemsText) {
    struct Case {
        DWORD code;
        std::errc kind;
    };
    // Both "not found" codes map to the same errc kind, so callers can test one kind for either.
    for (const Case& c : {Case{ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
                          Case{ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
                          Case{ERROR_ACCESS_DENIED, std::errc::permission_denied},
                          Case{ERROR_FILE_EXISTS, std::errc::file_exists},
                          Case{ERROR_NOT_SAME_DEVICE, std::errc::cross_device_link}}) {
        Error error = platform::win32::error(c.code);
        EXPECT_TRUE(error.is(c.kind)) << c.code;
        EXPECT_FALSE(error.message().empty()) << c.code;
        // The system's message text must come back non-empty and without a trailing newline.
        EXPECT_NE(error.message().back(), '\n') << c.code;
    }
}

TEST(Win32KnownFolders, AreAbsoluteFoldersAndHoldTheSettings) {
    for (auto kind : {platform::KnownFolder::RoamingAppData, platform::KnownFolder::LocalAppData,
                      platform::KnownFolder::Profile}) {
        auto folder = platform::known_folder(kind);
        ASSERT_TRUE(folder.has_value());
        EXPECT_TRUE(folder->is_absolute()) << path_display(*folder);
        EXPECT_TRUE(fs::is_directory(*folder)) << path_display(*folder);
    }
    const fs::path roaming = *platform::known_folder(platform::KnownFolder::RoamingAppData);
    // config_dir must resolve to VORN/config under Roaming AppData.
    EXPECT_EQ(config_dir(), roaming / "VORN" / "config");
}

TEST(Win32CurrentExe, NamesThisTestProgram) {
    auto exe = platform::current_exe();
    ASSERT_TRUE(exe) << exe.error().full();
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->filename(), fs::path("core_tests.exe"));
    // Process names match case-insensitively: the upper-case name still finds this running test
    // program.
    EXPECT_TRUE(platform::process_running("CORE_TESTS.EXE"));
    EXPECT_FALSE(platform::process_running("l2.exe"));
}

// The lock file already holds text so the test can show that taking the lock leaves existing
// content intact.
TEST(Win32Lock, ExclusiveWithoutWaitingOnACyrillicPathAndNeverTruncates) {
    test::TempDir dir;
    const fs::path folder = dir / AWKWARD;
    fs::create_directories(folder);
    const fs::path path = folder / "launcher.lock";
    test::write_file(path, "left from an earlier run");

    auto first = platform::try_lock_exclusive(path);
    ASSERT_TRUE(first) << first.error().full();
    // The outer result reports an error; the inner optional is empty when another holder has the
    // lock.
    ASSERT_TRUE(first->has_value());
    // Locks belong to handles: a second open of the file is another holder.
    auto second = platform::try_lock_exclusive(path);
    ASSERT_TRUE(second) << second.error().full();
    // A refused lock is a success holding an empty optional, not an error.
    EXPECT_FALSE(second->has_value());

    (*first)->close();
    auto third = platform::try_lock_exclusive(path);
    ASSERT_TRUE(third) << third.error().full();
    EXPECT_TRUE(third->has_value());
    // Releases the third lock before reading the file back.
    third->reset();
    EXPECT_EQ(test::read_file(path), "left from an earlier run");
}

TEST(Win32Lock, AFolderInThePlaceOfTheFileIsAnError) {
    test::TempDir dir;
    fs::create_directories(dir / "launcher.lock");
    auto locked = platform::try_lock_exclusive(dir / "launcher.lock");
    // A folder at the lock path is an error, never an empty optional.
    EXPECT_FALSE(locked);
}

TEST(Win32Files, ReplaceAndReadUnderACyrillicFolder) {
    test::TempDir dir;
    const fs::path folder = dir / AWKWARD;
    fs::create_directories(folder);
    const fs::path path = folder / path_from_utf8("настройки.json");
    // A leftover temporary file beside the target, which the test expects to be gone after the
    // replacements, leaving the target as the only entry.
    test::write_file(folder / path_from_utf8(".настройки.json.0badf00d.tmp"), "stale");

    ASSERT_TRUE(platform::replace_file_contents(path, "first"));
    ASSERT_TRUE(platform::replace_file_contents(path, "второй"));
    auto text = platform::read_file(path, 1024);
    ASSERT_TRUE(text) << text.error().full();
    EXPECT_EQ(*text, "второй");
    EXPECT_FALSE(fs::exists(folder / path_from_utf8(".настройки.json.0badf00d.tmp")));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u);

    // "второй" is 12 bytes of UTF-8, so a 3-byte limit fails with file_too_large instead of
    // returning a cut-off read.
    auto too_large = platform::read_file(path, 3);
    ASSERT_FALSE(too_large);
    EXPECT_TRUE(too_large.error().is(std::errc::file_too_large));
    // Reading a folder fails, and a missing path fails with a not-found error.
    EXPECT_FALSE(platform::read_file(folder, 1024));
    auto missing = platform::read_file(folder / "missing", 1024);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
}

TEST(Win32Files, WritesBeneathAFolderAndStreamsBack) {
    test::TempDir dir;
    const std::vector<std::string> components = {"system", "lang", "ру", "Localization.ini"};
    auto out = platform::create_file_beneath(dir.path(), components);
    ASSERT_TRUE(out) << out.error().full();
    // The data spans three full buffers plus 5 bytes. Because "ab" is written first, the writes
    // cross buffer boundaries at an offset.
    const std::string big(3 * platform::OutputFile::BUFFER_SIZE + 5, 'x');
    ASSERT_TRUE(out->write(std::span<const char>("ab", 2)));
    ASSERT_TRUE(out->write(std::span<const char>(big.data(), big.size())));
    ASSERT_TRUE(out->close());

    const fs::path written = dir / "system" / "lang" / path_from_utf8("ру") / "Localization.ini";
    auto in = platform::InputFile::open_sequential(written);
    ASSERT_TRUE(in) << in.error().full();
    std::string back;
    std::vector<char> buffer(1000);
    // read returns 0 at end of file; each earlier call fills up to 1000 bytes.
    for (;;) {
        auto n = in->read(buffer);
        ASSERT_TRUE(n) << n.error().full();
        if (*n == 0) break;
        back.append(buffer.data(), *n);
    }
    EXPECT_EQ(back, "ab" + big);

    // An existing file is truncated; a folder in its place is refused.
    auto again = platform::create_file_beneath(dir.path(), components);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->close());
    EXPECT_EQ(fs::file_size(written), 0u);
    // Components that end at an existing folder are refused instead of opening that folder.
    EXPECT_FALSE(platform::create_file_beneath(dir.path(), {"system", "lang"}));

    auto space = platform::volume_space(written);
    ASSERT_TRUE(space) << space.error().full();
    auto folder_space = platform::volume_space(dir.path());
    ASSERT_TRUE(folder_space);
    // A file and its folder must report the same volume.
    EXPECT_EQ(space->volume, folder_space->volume);
}

TEST(Win32Files, AnUpdateFileHeldByItsMakerIsNoLeftover) {
    test::TempDir dir;
    const fs::path path = dir / fs::path(AWKWARD.native() + L".update.7.exe");
    auto held = platform::create_locked_new(path);
    ASSERT_TRUE(held) << held.error().full();
    // create_locked_new only creates files that do not exist, so a second call fails with
    // file_exists while the first handle is still open.
    auto twice = platform::create_locked_new(path);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().is(std::errc::file_exists));

    ASSERT_TRUE(held->write("MZ", 2));
    ASSERT_TRUE(held->sync());
    ASSERT_TRUE(held->make_read_only());
    // remove_if_unlocked returns false and keeps the file while its creator holds it, even after
    // the file has been marked read-only. Once the handle is closed it removes the file and
    // returns true. On a missing path it returns false without an error.
    auto kept = platform::remove_if_unlocked(path);
    ASSERT_TRUE(kept) << kept.error().full();
    EXPECT_FALSE(*kept);
    EXPECT_TRUE(fs::exists(path));

    held->close();
    auto removed = platform::remove_if_unlocked(path);
    ASSERT_TRUE(removed) << removed.error().full();
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(fs::exists(path));
    auto none = platform::remove_if_unlocked(path);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(Win32Handover, ArgumentsAreTheSwapCommandWithThePathsLeftToDelayedExpansion) {
    // The delayed-expansion placeholders stand in for the two paths. handover_arguments must equal
    // the interpreter arguments for this swap command with /V:ON inserted after /S. "/S /C " is 6
    // characters and is replaced by "/S /V:ON /C ".
    std::string expected = interpreter_arguments(swap_command("!VORN_UPDATE_FILE!", "!VORN_LAUNCHER!"));
    ASSERT_EQ(expected.rfind("/S /C ", 0), 0u);
    expected.replace(0, 6, "/S /V:ON /C ");
    EXPECT_EQ(platform::win32::narrow(platform::win32::handover_arguments()), expected);
}

// & and ^ would split or change the command were the paths command text;
// a % or ! that an interpreter may still expand is refused.
TEST(Win32Handover, MovesTheUpdateOverTheLauncherAndStartsIt) {
    // The second name holds spaces, &, ^ and parentheses, which cmd.exe would read as syntax if
    // the paths were command text.
    for (const fs::path& name : {path_from_utf8("Игра"), path_from_utf8("Игра & ^Ёлка (x86)")}) {
        SCOPED_TRACE(path_display(name));
        test::TempDir dir;
        const fs::path folder = dir / name;
        fs::create_directories(folder);
        const fs::path launcher = folder / path_from_utf8("Лаунчер.exe");
        const fs::path update = folder / path_from_utf8("Лаунчер.update.exe");
        test::write_file(launcher, "the old launcher");
        // The update is a copy of the probe. Success means the update file is gone, the launcher
        // now has the probe's size, and the started probe wrote "0\n" followed by the launcher's
        // path.
        fs::copy_file(VORN_NEW_LAUNCHER_PROBE, update);

        auto started = platform::replace_and_start(update, launcher);
        ASSERT_TRUE(started) << started.error().full();
        // The probe starts asynchronously, so the test waits up to 30 seconds for its marker file.
        ASSERT_TRUE(wait_for_file(folder / "started", std::chrono::seconds(30)));
        EXPECT_EQ(test::read_file(folder / "started"), "0\n" + path_display(launcher));
        EXPECT_FALSE(fs::exists(update));
        EXPECT_EQ(fs::file_size(launcher), fs::file_size(VORN_NEW_LAUNCHER_PROBE));
    }
}

TEST(Win32Handover, APathAnInterpreterCouldExpandIsRefusedAndNothingMoves) {
    // Each name holds a % or ! that cmd.exe could still expand. Each must fail with
    // invalid_argument and a message naming the folder.
    for (const char* name : {"100%PATH%", "a!b", "%TEMP%"}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const fs::path folder = dir / name;
        fs::create_directories(folder);
        const fs::path launcher = folder / "launcher.exe";
        const fs::path update = folder / "launcher.update.exe";
        test::write_file(launcher, "the old launcher");
        test::write_file(update, "the new launcher");
        auto started = platform::replace_and_start(update, launcher);
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().is(std::errc::invalid_argument));
        EXPECT_NE(started.error().message().find(path_display(launcher.parent_path())), std::string::npos);
        // Waits long enough for any wrongly started swap to have run before checking that both
        // files are unchanged.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(test::read_file(launcher), "the old launcher");
        EXPECT_EQ(test::read_file(update), "the new launcher");
    }
}

TEST(Win32StartProgram, StartsTheProgramInItsFolderWithoutArguments) {
    for (const fs::path& name : {path_from_utf8("Игра"), AWKWARD}) {
        SCOPED_TRACE(path_display(name));
        test::TempDir dir;
        const fs::path folder = dir / name / "system";
        fs::create_directories(folder);
        const fs::path game = folder / "l2.exe";
        fs::copy_file(VORN_NEW_LAUNCHER_PROBE, game);
        // AWKWARD holds %PATH%, which cannot be started under wine, so that case is skipped there.
        if (holds_percent(folder) && shell_expands_percent()) continue;
        auto started = platform::start_program(game, folder);
        ASSERT_TRUE(started) << started.error().full();
        ASSERT_TRUE(wait_for_file(folder / "started", std::chrono::seconds(30)));
        EXPECT_EQ(test::read_file(folder / "started"), "0\n" + path_display(game));

        auto missing = platform::start_program(folder / "missing.exe", folder);
        ASSERT_FALSE(missing);
        // A missing program still fails, but not with the Declined start error.
        EXPECT_FALSE(platform::is_start_error(missing.error(), platform::StartError::Declined));
    }
}

}  // namespace

// Explorer and the taskbar take the program's icon from icon group 1; each
// size a shell asks for must come out of it as a real icon of that size.
TEST(Win32Resources, TheProgramCarriesItsIconAsGroupOne) {
    const std::wstring exe = fs::path(VORN_LAUNCHER_EXE).wstring();
    // Loads the launcher only as a data and resource image, so none of its code runs.
    HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << ::GetLastError();
    HRSRC group = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    ASSERT_NE(group, nullptr);
    auto* directory = static_cast<BYTE*>(::LockResource(::LoadResource(module, group)));
    ASSERT_NE(directory, nullptr);
    for (int size : {16, 32, 48, 256}) {
        // Picks the image in group 1 that best fits the requested size; 0 means the group offers
        // none.
        const int id = ::LookupIconIdFromDirectoryEx(directory, TRUE, size, size, LR_DEFAULTCOLOR);
        ASSERT_NE(id, 0) << size;
        HRSRC image = ::FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));  // RT_ICON
        ASSERT_NE(image, nullptr) << size;
        // Builds an icon at the requested size from that image's raw resource data.
        HICON icon = ::CreateIconFromResourceEx(static_cast<BYTE*>(::LockResource(::LoadResource(module, image))),
                                                ::SizeofResource(module, image), TRUE, 0x00030000, size, size,
                                                LR_DEFAULTCOLOR);
        ASSERT_NE(icon, nullptr) << size << ": " << ::GetLastError();
        ICONINFO info{};
        ASSERT_TRUE(::GetIconInfo(icon, &info));
        BITMAP bitmap{};
        ::GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
        EXPECT_EQ(bitmap.bmWidth, size);
        // GetIconInfo hands back bitmaps that the caller must delete, along with the icon itself.
        if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
        if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
        ::DestroyIcon(icon);
    }
    ::FreeLibrary(module);
}
