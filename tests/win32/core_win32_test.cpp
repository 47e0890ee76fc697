/*
 * Tests the launcher's core and platform code on Windows or under wine. Covered are Cyrillic and
 * overlong paths, settings loaded and saved byte-identical, error messages taken from the system's
 * own texts, relocation and rename within or across volumes, language switching while a file is
 * held, the self-update hand-over check, and what the built executable declares. hold_open mimics
 * a running program's share mode, OtherVolumeDir offers a folder on a second file system where one
 * exists, and SettingsFileGuard restores the real settings file after a test. Tests needing a
 * second volume skip when OtherVolumeDir has no path.
 */
#include "core/client_folder.h"
#include "core/config.h"
#include "core/http.h"
#include "core/language.h"
#include "core/relocate.h"
#include "core/self_update.h"
#include "core/utf8_path.h"
#include "platform/platform.h"
#include "platform/win32.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace vorn;
using platform::win32::Handle;

namespace {

// ntdll exports wine_get_version only under wine, so its presence tells wine from Windows;
// GetModuleHandleW loads nothing, and ntdll is mapped into every process.
bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Opens `path` the way a running program holds its file: others may read it,
// but neither write, rename nor delete it while the handle lives.
Handle hold_open(const fs::path& path) {
    // FILE_SHARE_READ alone refuses other opens for writing or deleting, which includes renaming;
    // callers check valid() before relying on the hold.
    return Handle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
}

// What a user or the system wrote: a JSON string for a Windows path.
std::string json_string(std::string_view text) {
    // Only backslash and quote are escaped. For example, C:\a"b becomes "C:\\a\"b" with its
    // surrounding quotes.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A folder on another volume than the temporary folder, removed with its
// content; none where this machine has no such volume to offer.
class OtherVolumeDir {
public:
    // Leaves path_ empty on Windows and under wine when /dev/shm is missing. The random suffix
    // keeps parallel test processes apart, and a failed create_directory also leaves path_ empty.
    OtherVolumeDir() {
        // Under wine, Z: is the Linux root and /dev/shm a file system of its own.
        const fs::path shm = L"Z:\\dev\\shm";
        std::error_code ec;
        if (!under_wine() || !fs::is_directory(shm, ec)) return;
        std::random_device random;
        fs::path candidate = shm / ("vorn-volume-" + std::to_string(random()));
        if (fs::create_directory(candidate, ec)) path_ = candidate;
    }
    // Removes through an error_code so that a destructor never throws.
    ~OtherVolumeDir() {
        std::error_code ec;
        if (path_) fs::remove_all(*path_, ec);
    }
    OtherVolumeDir(const OtherVolumeDir&) = delete;
    OtherVolumeDir& operator=(const OtherVolumeDir&) = delete;
    const std::optional<fs::path>& path() const { return path_; }

private:
    std::optional<fs::path> path_;
};

// The settings file of the test's own wine prefix, put back as it was.
class SettingsFileGuard {
public:
    // Reads the current file if it exists. Otherwise saved_ stays empty, which tells the
    // destructor to remove whatever the test wrote.
    SettingsFileGuard() : path_(config_dir() / "launcher.json") {
        std::error_code ec;
        if (fs::exists(path_, ec)) saved_ = test::read_file(path_);
    }
    ~SettingsFileGuard() {
        std::error_code ec;
        if (saved_) test::write_file(path_, *saved_);
        else fs::remove(path_, ec);
    }
    SettingsFileGuard(const SettingsFileGuard&) = delete;
    SettingsFileGuard& operator=(const SettingsFileGuard&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::optional<std::string> saved_;
};

// Names that the ANSI code page cannot hold, with the characters that
// Windows folders often carry besides.
const std::string GAMES = "Games (x86)";
const std::string CLIENT_PARENT = "Мои игры & Co";
const std::string CLIENT = "VORN клиент";

// Writes a settings file by hand and checks three things: load resolves the folder, the stored
// game_exe equals what find_game_exe finds, and two rounds of saving reproduce the exact bytes.
// The handmade layout, with its two-space indent and key order, must match what save writes, or
// the byte comparison fails.
TEST(Win32Settings, ACyrillicInstallFolderIsReadShownAndSavedByteIdentical) {
    test::TempDir dir;
    const fs::path install = dir / path_from_utf8(GAMES) / path_from_utf8(CLIENT_PARENT) / path_from_utf8(CLIENT);
    const fs::path exe = install / "system" / "l2.exe";
    test::write_file(exe, "MZ");
    const std::string install_text = path_display(install);
    const std::string exe_text = path_display(exe);
    const std::string file = "{\n  \"install_dir\": " + json_string(install_text) + ",\n  \"game_exe\": " +
                             json_string(exe_text) + ",\n  \"language\": \"en\"\n}";

    // The guard is made before the write, so its destructor restores the previous file even when
    // an ASSERT returns early.
    SettingsFileGuard guard;
    test::write_file(guard.path(), file);
    const Config loaded = Config::load();
    // The path names the folder on disk, and shows as the user wrote it.
    EXPECT_TRUE(fs::is_directory(loaded.install_dir)) << path_display(loaded.install_dir);
    EXPECT_EQ(path_display(loaded.install_dir), install_text);
    ASSERT_TRUE(loaded.game_exe);
    EXPECT_EQ(find_game_exe(loaded.install_dir), loaded.game_exe);
    EXPECT_EQ(loaded.language, "en");

    // Saved again at every start: the same bytes, not a longer file each time.
    for (int start = 0; start < 2; ++start) {
        // Each round loads what the previous save wrote, so a file that grows or is reformatted
        // shows up in the second round.
        ASSERT_TRUE(Config::load().save());
        EXPECT_EQ(test::read_file(guard.path()), file);
    }
}

TEST(Win32Settings, AFolderNameThatIsNoUnicodeIsNotSaved) {
    Config config = Config::default_config();
    // 0xD800 is a lone UTF-16 high surrogate, which has no UTF-8 form, so config_text has to
    // refuse the path.
    config.install_dir = fs::path(std::wstring(L"C:\\Games\\") + wchar_t(0xD800));
    auto text = config_text(config);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

// Nothing of these may wait for a box of the shell's own: with a display
// one would freeze the window until dismissed.
TEST(Win32StartProgram, AFileThatCannotRunIsAnErrorWithTheSystemsReason) {
    test::TempDir dir;
    const fs::path folder = dir / path_from_utf8(CLIENT) / "system";
    test::write_file(folder / "l2.exe", "this is a text file, not a program\r\n");

    struct Case {
        const char* name;
        std::errc kind;
    };
    // A text file named .exe must fail as a bad executable format and a missing file as not found.
    // Each must report the system's message for its code with the file name filled in.
    for (const Case& c : {Case{"l2.exe", std::errc::executable_format_error},
                          Case{"missing.exe", std::errc::no_such_file_or_directory}}) {
        SCOPED_TRACE(c.name);
        const auto before = std::chrono::steady_clock::now();
        auto started = platform::start_program(folder / c.name, folder);
        // A wide bound that only catches a call left waiting for a dialog box.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
        ASSERT_FALSE(started);
        const std::string text = started.error().message();
        EXPECT_TRUE(started.error().is(c.kind)) << text;
        EXPECT_EQ(text.find("%1"), std::string::npos) << text;
        // The message must equal system_text for the same code and name, so start_program's text
        // comes from the system rather than from the C library.
        EXPECT_EQ(text, platform::win32::system_text(static_cast<DWORD>(started.error().code().value()), c.name));
        EXPECT_NE(started.error().code().value(), 0) << text;
    }
}

// The system text for ERROR_BAD_EXE_FORMAT has a %1 insert. Without a name, the insert must vanish
// with no stray % or leading space; with a name, the name must appear. error(code).message() must
// give the bare form.
TEST(Win32SystemText, InsertsAreFilledOrLeftOut) {
    const std::string bare = platform::win32::system_text(ERROR_BAD_EXE_FORMAT, {});
    EXPECT_EQ(bare.find('%'), std::string::npos) << bare;
    EXPECT_FALSE(bare.empty());
    EXPECT_NE(bare.front(), ' ');
    const std::string named = platform::win32::system_text(ERROR_BAD_EXE_FORMAT, "l2.exe");
    EXPECT_NE(named.find("l2.exe"), std::string::npos) << named;
    EXPECT_EQ(platform::win32::error(ERROR_BAD_EXE_FORMAT).message(), bare);
}

// On a case-insensitive file system, an existing folder matches under any spelling, and a trailing
// separator or a "." segment changes nothing.
TEST(Win32SamePath, FollowsTheNamesAsTheFileSystemStoresThem) {
    test::TempDir dir;
    fs::create_directories(dir / "games" / "vorn");
    const fs::path typed = dir / "Games" / "VORN";
    EXPECT_TRUE(same_path(dir / "games" / "vorn", typed));
    EXPECT_TRUE(same_path(dir / "games" / "vorn" / "", dir / "games" / "." / "vorn"));
    // Where either is missing, only the names as written count.
    EXPECT_FALSE(same_path(dir / "games" / "other", dir / "Games" / "OTHER"));
    // games exists, but typed names games/vorn, a different folder, so the two differ.
    EXPECT_FALSE(same_path(dir / "games", typed));

    auto stored = platform::stored_path(typed);
    ASSERT_TRUE(stored) << stored.error().full();
    EXPECT_EQ(stored->filename(), fs::path("vorn"));
    EXPECT_EQ(stored->native().find(L"\\\\?\\"), std::wstring::npos) << path_display(*stored);
    EXPECT_TRUE(platform::stored_path(dir / "missing").error().is_not_found());
}

// The target differs from the launcher's folder only in case, so relocate_executable must treat it
// as the same folder and leave the file where it is.
TEST(Win32Relocate, ALauncherAlreadyInItsFolderUnderAnotherSpellingStays) {
    test::TempDir dir;
    const fs::path launcher = dir / "games" / "vorn" / "launcher.exe";
    test::write_file(launcher, "launcher");
    auto relocation = relocate_executable(launcher, dir / "Games" / "VORN");
    ASSERT_TRUE(relocation) << relocation.error().full();
    EXPECT_EQ(relocation->kind, Relocation::Kind::NotNeeded);
    EXPECT_TRUE(fs::exists(launcher));
}

// On one volume, the new launcher must replace the old launcher.exe in the install folder, and the
// source must disappear.
TEST(Win32Relocate, OnOneVolumeTheLauncherIsMovedOverAnOldCopy) {
    test::TempDir dir;
    const fs::path launcher = dir / "Downloads" / "launcher.exe";
    const fs::path install = dir / path_from_utf8(CLIENT_PARENT) / path_from_utf8(CLIENT);
    test::write_file(launcher, "new launcher");
    test::write_file(install / "launcher.exe", "old launcher");
    auto relocation = relocate_executable(launcher, install);
    ASSERT_TRUE(relocation) << relocation.error().full();
    EXPECT_EQ(relocation->kind, Relocation::Kind::Moved);
    EXPECT_FALSE(fs::exists(launcher));
    EXPECT_EQ(test::read_file(install / "launcher.exe"), "new launcher");
}

// While the source on the other volume is held open, relocation is expected to copy it and leave
// it in place. A log record under launcher::relocate must contain the system's sharing-violation
// text.
TEST(Win32Relocate, AcrossVolumesARunningLauncherIsCopiedAndSaysSo) {
    OtherVolumeDir other;
    if (!other.path()) GTEST_SKIP() << "no second volume here (only wine maps Z:\\dev\\shm, a file system of its own)";
    test::TempDir dir;
    const fs::path install = dir / path_from_utf8(CLIENT);
    const fs::path launcher = *other.path() / "launcher.exe";
    test::write_file(launcher, "the launcher");
    {
        // The log capture and the hold both end with this block, before the second relocation.
        test::LogCapture log;
        Handle running = hold_open(launcher);
        ASSERT_TRUE(running.valid());
        auto relocation = relocate_executable(launcher, install);
        ASSERT_TRUE(relocation) << relocation.error().full();
        EXPECT_EQ(relocation->kind, Relocation::Kind::Copied);
        EXPECT_EQ(relocation->path, install / "launcher.exe");
        EXPECT_TRUE(fs::exists(launcher));
        EXPECT_EQ(test::read_file(install / "launcher.exe"), "the launcher");
        // The log names the system's reason for the file that stayed.
        const std::string held = platform::win32::error(ERROR_SHARING_VIOLATION).message();
        bool named = false;
        for (const auto& record : log.records())
            named = named || (record.target == "launcher::relocate" && record.message.find(held) != std::string::npos);
        EXPECT_TRUE(named) << log.dump();
    }
    // Once nothing holds it, the same road ends in a move.
    fs::remove(install / "launcher.exe");
    auto relocation = relocate_executable(launcher, install);
    ASSERT_TRUE(relocation) << relocation.error().full();
    EXPECT_EQ(relocation->kind, Relocation::Kind::Moved);
    EXPECT_FALSE(fs::exists(launcher));
}

// The target launcher.exe is held with read sharing only, so copying over it must fail. The error
// must name the target's display path and map to busy or permission denied, not a generic
// C-library text.
TEST(Win32Relocate, AFailedCopyNamesTheSystemsReason) {
    OtherVolumeDir other;
    if (!other.path()) GTEST_SKIP() << "no second volume here (only wine maps Z:\\dev\\shm, a file system of its own)";
    test::TempDir dir;
    const fs::path launcher = *other.path() / "launcher.exe";
    test::write_file(launcher, "the launcher");
    test::write_file(dir / "launcher.exe", "held by someone");
    Handle held = hold_open(dir / "launcher.exe");
    ASSERT_TRUE(held.valid());
    auto relocation = relocate_executable(launcher, dir.path());
    ASSERT_FALSE(relocation);
    EXPECT_EQ(relocation.error().message(), "cannot copy launcher to " + path_display(dir / "launcher.exe"));
    const std::string text = relocation.error().full();
    EXPECT_EQ(text.find("Input/output error"), std::string::npos) << text;
    EXPECT_TRUE(relocation.error().is(std::errc::device_or_resource_busy) ||
                relocation.error().is(std::errc::permission_denied))
        << text;
}

// Writes the files of both languages plus active copies holding ru text, then holds
// Localization.ini open. apply_language must fail with the system's own text for its code, and
// once the hold ends it must succeed and leave the en content active.
TEST(Win32Language, AHeldLanguageFileGivesTheSystemsReason) {
    test::TempDir dir;
    const fs::path system = dir / path_from_utf8(CLIENT) / "system";
    for (std::string_view file : LANGUAGE_FILES) {
        test::write_file(lang_file_path(system, GameLanguage::Ru, file), "ru " + std::string(file));
        test::write_file(lang_file_path(system, GameLanguage::En, file), "en " + std::string(file));
        test::write_file(system / path_from_utf8(file), "ru " + std::string(file));
    }
    {
        Handle game = hold_open(system / "Localization.ini");
        ASSERT_TRUE(game.valid());
        auto applied = apply_language(system, GameLanguage::En);
        ASSERT_FALSE(applied);
        const std::string text = applied.error().message();
        EXPECT_EQ(text, platform::win32::system_text(static_cast<DWORD>(applied.error().code().value()), {}));
        EXPECT_NE(text, "Permission denied");
        EXPECT_NE(text, "Input/output error");
    }
    ASSERT_TRUE(apply_language(system, GameLanguage::En));
    EXPECT_EQ(test::read_file(system / "Localization.ini"), "en Localization.ini");
    EXPECT_EQ(detect_language(system), GameLanguage::En);
}

// Checks three cases: replacing within one folder, including onto a Cyrillic name; a missing
// source, reported as not found; and a move across volumes, which must fail with cross_device_link
// and leave both sides untouched. The second-volume case comes last, so a skip there still lets
// the first checks run.
TEST(Win32RenameReplace, ReplacesOnOneVolumeAndNeverCopiesAcross) {
    test::TempDir dir;
    test::write_file(dir / "new", "new");
    test::write_file(dir / path_from_utf8("старый"), "old");
    ASSERT_TRUE(platform::rename_replace(dir / "new", dir / path_from_utf8("старый")));
    EXPECT_EQ(test::read_file(dir / path_from_utf8("старый")), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));

    auto missing = platform::rename_replace(dir / "new", dir / "other");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found()) << missing.error().full();

    OtherVolumeDir other;
    if (!other.path()) GTEST_SKIP() << "no second volume here (only wine maps Z:\\dev\\shm, a file system of its own)";
    auto across = platform::rename_replace(dir / path_from_utf8("старый"), *other.path() / "moved");
    ASSERT_FALSE(across);
    EXPECT_TRUE(across.error().is(std::errc::cross_device_link)) << across.error().full();
    EXPECT_TRUE(fs::exists(dir / path_from_utf8("старый")));
    EXPECT_FALSE(fs::exists(*other.path() / "moved"));
}

// Under wine the interpreter expands a % or ! that delayed expansion brought
// in; Windows' own does not, and serves such a folder.
TEST(Win32SelfUpdate, AFolderTheHandOverCannotServeIsToldBeforeAnyRequest) {
    // The folder name contains %PATH%. check_for_update must log a refusal under wine and start
    // the update check on Windows; the site is a local address.
    test::TempDir dir;
    const fs::path launcher = dir / "100%PATH%" / "launcher.exe";
    test::write_file(launcher, "launcher");
    const Site site{"https://127.0.0.1:9", ""};
    SelfUpdateOptions options;
    options.executable = launcher;
    test::LogCapture log;
    check_for_update(site, options);
    bool refused = false;
    bool asked = false;
    for (const auto& record : log.records()) {
        refused = refused || record.message.starts_with("Not looking for a launcher update: ");
        asked = asked || record.message.starts_with("Checking for launcher updates");
    }
    EXPECT_EQ(refused, under_wine()) << log.dump();
    EXPECT_EQ(asked, !under_wine()) << log.dump();
    // Under wine, check_replace_and_start gives the reason itself and mentions wine; a folder
    // without such characters must pass on both systems.
    if (under_wine()) {
        auto servable = platform::check_replace_and_start(update_path(launcher), launcher);
        ASSERT_FALSE(servable);
        EXPECT_NE(servable.error().message().find("wine"), std::string::npos) << servable.error().message();
    }
    EXPECT_TRUE(platform::check_replace_and_start(dir / "a" / "launcher.update.exe", dir / "a" / "launcher.exe"));
}

// Deeper than the 260 characters of old Windows paths.
fs::path long_folder(const fs::path& base) {
    // Three 100-character folder names. For example, a 40-character base gives about 343
    // characters, past the old 260 limit.
    fs::path folder = base;
    for (char c : std::string("abc")) folder /= std::string(100, c);
    return folder;
}

// In a folder past 260 characters, both the numbered and the plain leftover update files must be
// removed while the launcher stays.
TEST(Win32LongPaths, TheStartUpCleanUpFindsALeftoverUpdate) {
    test::TempDir dir;
    const fs::path folder = long_folder(dir.path());
    ASSERT_GT(folder.native().size(), 300u);
    fs::create_directories(folder);
    const fs::path launcher = folder / "launcher.exe";
    test::write_file(launcher, "launcher");
    test::write_file(folder / "launcher.update.4242.exe", "left over");
    test::write_file(folder / "launcher.update.exe", "left over");
    remove_update_leftovers(launcher);
    EXPECT_FALSE(fs::exists(folder / "launcher.update.4242.exe"));
    EXPECT_FALSE(fs::exists(folder / "launcher.update.exe"));
    EXPECT_TRUE(fs::exists(launcher));
}

// Only the two language folders are written and no active copies, so detect_language reports En
// only after apply_language has worked at that depth.
TEST(Win32LongPaths, TheGameIsFoundAndItsLanguageSwitched) {
    test::TempDir dir;
    const fs::path install = long_folder(dir.path());
    // One folder below the install folder: found only by listing it.
    const fs::path system = install / path_from_utf8(CLIENT) / "system";
    test::write_file(system / "l2.exe", "MZ");
    for (std::string_view file : LANGUAGE_FILES) {
        test::write_file(lang_file_path(system, GameLanguage::Ru, file), "ru");
        test::write_file(lang_file_path(system, GameLanguage::En, file), "en");
    }
    EXPECT_EQ(find_game_exe(install), system / "l2.exe");
    ASSERT_TRUE(apply_language(system, GameLanguage::En));
    EXPECT_EQ(detect_language(system), GameLanguage::En);
    EXPECT_TRUE(same_path(install, install / "."));
}

}  // namespace

namespace {

// dialog_owner is checked on a fresh thread: it gives null while the thread has no window, then
// the visible window once one exists. The window is destroyed before the thread ends.
TEST(Win32Dialogs, TheFolderPickerBelongsToTheCallersWindow) {
    // A thread of its own, so that no window of another test counts.
    std::thread([] {
        EXPECT_EQ(platform::win32::dialog_owner(), nullptr);
        HWND window = ::CreateWindowExW(0, L"STATIC", L"VORN test owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                        100, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (window == nullptr) GTEST_SKIP() << "no window can be made here (no display)";
        EXPECT_EQ(platform::win32::dialog_owner(), window);
        ::DestroyWindow(window);
    }).join();
}

std::string file_bytes(const fs::path& path) { return test::read_file(path); }

// What ships: no symbol table, a manifest that declares long paths, per-monitor
// DPI and the supported systems, a version resource, and a trusted authority
// only when the build was asked for one.
TEST(Win32Resources, TheReleaseIsStrippedAndDeclaresItself) {
    const fs::path exe = VORN_LAUNCHER_EXE;
    const std::string bytes = file_bytes(exe);
    // 0x40 bytes cover IMAGE_DOS_HEADER, whose e_lfanew field gives the offset of the PE headers.
    ASSERT_GT(bytes.size(), 0x40u);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    // Zero symbols means the COFF symbol table was stripped; the debug file beside it keeps the
    // symbols.
    EXPECT_EQ(nt->FileHeader.NumberOfSymbols, 0u);
    // operator+= appends to the file name, so launcher.exe becomes launcher.exe.debug.
    EXPECT_TRUE(fs::is_regular_file(fs::path(exe) += ".debug")) << "the symbols stay beside it";
    // A certificate's body, not the marker texts that the program and libcurl hold.
    const bool holds_certificate = bytes.find("CERTIFICATE-----\nMII") != std::string::npos ||
                                   bytes.find("CERTIFICATE-----\r\nMII") != std::string::npos;
    EXPECT_EQ(holds_certificate, VORN_LAUNCHER_HAS_EXTRA_CA != 0);

    // Mapped as a data file and image resource only, so no code runs and no imports are resolved;
    // resources are read straight from the mapping.
    HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << ::GetLastError();
    // Manifest id 1 is the one the loader reads for an executable's process.
    HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(found, nullptr);
    const std::string manifest(static_cast<const char*>(::LockResource(::LoadResource(module, found))),
                               ::SizeofResource(module, found));
    // Each piece is checked as a substring, so attribute order and spacing elsewhere in the
    // manifest do not matter.
    for (const char* part : {"<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<",
                             ">PerMonitorV2", "<dpiAware", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                             "level=\"asInvoker\""})
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    ::FreeLibrary(module);

    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    ASSERT_NE(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The major and minor versions sit in dwProductVersionMS and the build number in the high word
    // of dwProductVersionLS. For example, 0x00020003 and 0x00040000 give "2.3.4"; the fourth field
    // is not compared.
    EXPECT_EQ(fmt::format("{}.{}.{}", HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                          HIWORD(fixed->dwProductVersionLS)),
              CURRENT_VERSION);
    wchar_t* product = nullptr;
    // The string table is looked up under the single key 040904b0, so a table stored under any
    // other key fails this lookup.
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\ProductVersion",
                                 reinterpret_cast<void**>(&product), &length));
    EXPECT_EQ(platform::win32::narrow(product), CURRENT_VERSION);
}

}  // namespace
