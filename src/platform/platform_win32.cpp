#include "platform/platform.h"

#include "core/ascii.h"

#include "platform/win32.h"

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace vorn::platform {
namespace {

using win32::Handle;
using win32::last_error;
using win32::narrow;
using win32::widen;

// The records as the system's 64-bit interface lays them out.
static_assert(sizeof(PROCESSENTRY32W) == 568);
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t as_value(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

constexpr char HANDOVER_REFUSED[] =
    "{} holds % or !, which wine's command interpreter expands even in a value that delayed expansion brought in";

Error not_a_regular_file() {
    return Error(NOT_A_REGULAR_FILE_TEXT, std::make_error_code(std::errc::invalid_argument));
}

Error larger_than(std::size_t max_bytes) {
    return Error(fmt::format(LARGER_THAN_TEXT, max_bytes), std::make_error_code(std::errc::file_too_large));
}

// A disk file, not a pipe, console or device in its place.
bool is_disk_file(HANDLE handle) { return ::GetFileType(handle) == FILE_TYPE_DISK; }

// Locks the whole possible range of the file, without waiting.
bool lock_whole(HANDLE handle, bool exclusive) {
    OVERLAPPED overlapped{};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return ::LockFileEx(handle, flags, 0, MAXDWORD, MAXDWORD, &overlapped) != 0;
}

Result<void> write_all(HANDLE handle, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(handle, data, piece, &written, nullptr)) return last_error();
        if (written == 0) return win32::error(ERROR_WRITE_FAULT);
        data += written;
        size -= written;
    }
    return ok();
}

// The temporary file of a replacement of NAME is ".NAME.XXXXXXXX.tmp".
constexpr std::wstring_view TEMP_PREFIX = L".";
constexpr std::wstring_view TEMP_SUFFIX = L".tmp";
constexpr std::size_t TEMP_RANDOM_DIGITS = 8;

bool is_temporary_of(std::wstring_view entry, std::wstring_view name) {
    const std::size_t expected = TEMP_PREFIX.size() + name.size() + 1 + TEMP_RANDOM_DIGITS + TEMP_SUFFIX.size();
    if (entry.size() != expected || entry.substr(0, TEMP_PREFIX.size()) != TEMP_PREFIX) return false;
    entry.remove_prefix(TEMP_PREFIX.size());
    if (entry.substr(0, name.size()) != name || entry[name.size()] != L'.') return false;
    entry.remove_prefix(name.size() + 1);
    if (entry.substr(TEMP_RANDOM_DIGITS) != TEMP_SUFFIX) return false;
    return std::all_of(entry.begin(), entry.begin() + TEMP_RANDOM_DIGITS,
                       [](wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); });
}

// Leftovers of replacements that never reached their rename (a crash, a
// power loss); failing to remove one changes nothing.
void remove_stale_temporaries(const std::filesystem::path& folder, std::wstring_view name) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_temporary_of(it->path().filename().native(), name)) ::DeleteFileW(it->path().c_str());
    }
}

// Create or truncate, then write: a cut-short write can leave a truncated
// file, so this serves only where no file can be made beside it.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error();
    if (!is_disk_file(file.get())) return not_a_regular_file();
    if (auto written = write_all(file.get(), bytes.data(), bytes.size()); !written) return written;
    if (!::FlushFileBuffers(file.get())) return last_error();
    return ok();
}

// Initialises COM for the calling thread while it lives, when it was not yet.
class ComScope {
public:
    ComScope() {
        const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        usable_ = SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
        owned_ = SUCCEEDED(hr);
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        if (owned_) ::CoUninitialize();
    }
    bool usable() const { return usable_; }

private:
    bool usable_ = false;
    bool owned_ = false;
};

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (ptr_ != nullptr) ptr_->Release();
    }
    T* operator->() const { return ptr_; }
    T* get() const { return ptr_; }
    T** out() { return &ptr_; }

private:
    T* ptr_ = nullptr;
};

// The environment of this process with `extra` added, sorted as the
// system keeps it, as a block for CreateProcessW.
std::vector<wchar_t> environment_with(const std::vector<std::pair<std::wstring, std::wstring>>& extra) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
        ::FreeEnvironmentStringsW(block);
    }
    auto key_of = [](const std::wstring& entry) {
        // Entries such as "=C:=C:\\" keep their first '=' in the name.
        const std::size_t eq = entry.find(L'=', 1);
        return entry.substr(0, eq);
    };
    for (const auto& [name, value] : extra) {
        std::erase_if(entries, [&](const std::wstring& entry) {
            return ::CompareStringOrdinal(key_of(entry).c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
        });
        entries.push_back(name + L"=" + value);
    }
    std::sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
        return ::CompareStringOrdinal(key_of(a).c_str(), -1, key_of(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::vector<wchar_t> block;
    for (const auto& entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// The shell's SE_ERR_* codes as the system error codes they stand for.
DWORD shell_error_code(INT_PTR code) {
    switch (code) {
        case SE_ERR_FNF: return ERROR_FILE_NOT_FOUND;
        case SE_ERR_PNF: return ERROR_PATH_NOT_FOUND;
        case SE_ERR_ACCESSDENIED: return ERROR_ACCESS_DENIED;
        case SE_ERR_OOM: return ERROR_NOT_ENOUGH_MEMORY;
        case ERROR_BAD_FORMAT: return ERROR_BAD_EXE_FORMAT;
        case SE_ERR_SHARE: return ERROR_SHARING_VIOLATION;
        case SE_ERR_ASSOCINCOMPLETE:
        case SE_ERR_NOASSOC: return ERROR_NO_ASSOCIATION;
        case SE_ERR_DDETIMEOUT:
        case SE_ERR_DDEFAIL:
        case SE_ERR_DDEBUSY: return ERROR_DDE_FAIL;
        case SE_ERR_DLLNOTFOUND: return ERROR_DLL_NOT_FOUND;
        case 0: return ERROR_NOT_ENOUGH_MEMORY;
        default: return code > 0 && code <= 32 ? static_cast<DWORD>(code) : ERROR_GEN_FAILURE;
    }
}



// Wine names itself through an export of its ntdll that Windows lacks.
bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// `path` in the form that no 260-character limit applies to: absolute, with
// the long-path prefix (\\?\C:\... or \\?\UNC\server\...); as it is when it
// already has one or cannot be made absolute.
std::wstring long_form(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    if (native.starts_with(L"\\\\?\\") || native.starts_with(L"\\\\.\\")) return native;
    const DWORD size = ::GetFullPathNameW(native.c_str(), 0, nullptr, nullptr);
    if (size == 0) return native;
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(native.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return native;
    full.resize(length);
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::optional<std::filesystem::path> system_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const UINT length = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(length);
    }
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
    const KNOWNFOLDERID* id = nullptr;
    switch (folder) {
        case KnownFolder::RoamingAppData: id = &FOLDERID_RoamingAppData; break;
        case KnownFolder::LocalAppData: id = &FOLDERID_LocalAppData; break;
        case KnownFolder::Profile: id = &FOLDERID_Profile; break;
    }
    if (id == nullptr) return std::nullopt;
    wchar_t* path = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::filesystem::path> result;
    if (SUCCEEDED(hr) && path != nullptr && path[0] != L'\0') result = std::filesystem::path(path);
    ::CoTaskMemFree(path);
    return result;
}

Result<std::filesystem::path> current_exe() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return last_error();
        // A full buffer may hold a cut name: try again with a larger one.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return win32::error(ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(buffer.size() * 2);
    }
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

void LockedFile::close() {
    if (handle_ != -1) {
        ::CloseHandle(as_handle(handle_));
        handle_ = -1;
    }
}

Result<void> LockedFile::write(const char* data, std::size_t size) { return write_all(as_handle(handle_), data, size); }

Result<void> LockedFile::sync() {
    if (!::FlushFileBuffers(as_handle(handle_))) return last_error();
    return ok();
}

Result<void> LockedFile::make_read_only() {
    // A second handle of the same file, not of whatever its name now means;
    // it takes its shared lock before the writing one lets go of its own.
    // Windows starts no program from a file that a handle may still write.
    // The new handle's sharing must admit the writer that is still open.
    Handle reader(::ReOpenFile(as_handle(handle_), GENERIC_READ, SHARE_ALL, 0));
    if (!reader.valid()) return last_error();
    if (!lock_whole(reader.get(), false)) return last_error();
    ::CloseHandle(as_handle(handle_));
    handle_ = as_value(reader.release());
    return ok();
}

Result<std::optional<LockedFile>> try_lock_exclusive(const std::filesystem::path& path) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS, 0, nullptr));
    if (!file.valid()) return last_error();
    if (!is_disk_file(file.get())) return not_a_regular_file();
    if (!lock_whole(file.get(), true)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_LOCK_VIOLATION) return std::optional<LockedFile>();
        return win32::error(err);
    }
    return std::optional<LockedFile>(LockedFile(as_value(file.release())));
}

Result<LockedFile> create_locked_new(const std::filesystem::path& path) {
    // CREATE_NEW fails on anything already there, a link included. The lock
    // is taken on the handle that made the file, so no clean-up can come
    // between; sharing for deletion lets a hand-over move it when done.
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error();
    if (!lock_whole(file.get(), false)) {
        Error err = last_error();
        FILE_DISPOSITION_INFO dispose{TRUE};
        ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &dispose, sizeof dispose);
        return err;
    }
    return LockedFile(as_value(file.release()));
}

Result<bool> remove_if_unlocked(const std::filesystem::path& path) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ | DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
        // A file held open without shared deletion is in use.
        if (err == ERROR_SHARING_VIOLATION) return false;
        return win32::error(err);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return last_error();
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return false;
    if (!is_disk_file(file.get())) return false;
    if (!lock_whole(file.get(), true)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_LOCK_VIOLATION) return false;
        return win32::error(err);
    }
    // Deleting through the handle removes the very file that was checked,
    // whatever its name has come to mean meanwhile.
    FILE_DISPOSITION_INFO dispose{TRUE};
    if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &dispose, sizeof dispose)) return last_error();
    return true;
}

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return Error::from_code(std::make_error_code(std::errc::is_a_directory));
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                              nullptr));
    if (!file.valid()) return last_error();
    if (!is_disk_file(file.get())) return not_a_regular_file();
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return last_error();
    if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return larger_than(max_bytes);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    std::vector<char> buffer(64 * 1024);
    // One byte past the limit tells a file that grew while it was read.
    while (bytes.size() <= max_bytes) {
        const std::size_t want = std::min(buffer.size(), max_bytes + 1 - bytes.size());
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(want), &n, nullptr)) return last_error();
        if (n == 0) return bytes;
        bytes.append(buffer.data(), n);
    }
    return larger_than(max_bytes);
}

Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::wstring name = path.filename().native();
    remove_stale_temporaries(folder, name);

    std::random_device random;
    std::filesystem::path temp;
    Handle file;
    for (int attempt = 0; !file.valid(); ++attempt) {
        temp = folder / (std::wstring(TEMP_PREFIX) + name + L"." + widen(fmt::format("{:08x}", random())) +
                         std::wstring(TEMP_SUFFIX));
        file = Handle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.valid()) break;
        const DWORD err = ::GetLastError();
        // A folder that takes no new file may still hold a writable file.
        if (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT) return write_in_place(path, bytes);
        if (err != ERROR_FILE_EXISTS || attempt == 16) return win32::error(err);
    }
    auto fail = [&](Error err) {
        file.reset();
        ::DeleteFileW(temp.c_str());
        return err;
    };
    if (auto written = write_all(file.get(), bytes.data(), bytes.size()); !written) return fail(written.error());
    if (!::FlushFileBuffers(file.get())) return fail(last_error());
    file.reset();
    if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Error err = last_error();
        ::DeleteFileW(temp.c_str());
        return err;
    }
    return ok();
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_COPY_ALLOWED: a move to another volume would become a
    // copy that still succeeds when the source cannot be deleted.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
    return ok();
}

Result<void> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Fails on any name already there; a reparse point is copied as a file.
    if (!::CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) ::DeleteFileW(to.c_str());
        return win32::error(err);
    }
    Handle copy(::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!copy.valid() || !::FlushFileBuffers(copy.get())) {
        Error err = last_error();
        copy.reset();
        ::DeleteFileW(to.c_str());
        return err;
    }
    return ok();
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (!::DeleteFileW(path.c_str())) return last_error();
    return ok();
}

Result<std::filesystem::path> stored_path(const std::filesystem::path& path) {
    // Opening the object itself (a folder too) and asking for its final name
    // gives the names as the file system holds them, not as they were typed.
    Handle file(::CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return last_error();
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return last_error();
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length);
    }
    // The answer carries the long-path prefix: \\?\C:\... or \\?\UNC\server\share\...
    constexpr std::wstring_view LONG_PREFIX = L"\\\\?\\";
    constexpr std::wstring_view UNC_PREFIX = L"\\\\?\\UNC\\";
    if (buffer.starts_with(UNC_PREFIX)) buffer = L"\\\\" + buffer.substr(UNC_PREFIX.size());
    else if (buffer.starts_with(LONG_PREFIX)) buffer.erase(0, LONG_PREFIX.size());
    return std::filesystem::path(buffer);
}

Result<std::vector<std::filesystem::path>> folder_entries(const std::filesystem::path& path) {
    // The C runtime's folder listing stops at 260 characters; the system's
    // own takes any length once the path carries the long-path prefix.
    std::wstring pattern = long_form(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return last_error();
    std::vector<std::filesystem::path> names;
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names.emplace_back(std::wstring(name));
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}

void message_box(std::string_view title, std::string_view text) {
    if (::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONINFORMATION) != 0) return;
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
                 text.data());
}

Result<void> check_replace_and_start(const std::filesystem::path& update_file, const std::filesystem::path& executable) {
    // The paths reach cmd.exe only through its environment, with delayed
    // expansion, whose values Windows' own interpreter never reads again as
    // command text. Wine's does: there a % or ! could change the command.
    if (!running_under_wine()) return ok();
    std::error_code ec;
    for (const auto* path : {&update_file, &executable}) {
        const std::filesystem::path absolute = std::filesystem::absolute(*path, ec);
        if (ec) return Error::from_code(ec);
        if (absolute.native().find_first_of(L"%!") != std::wstring::npos)
            return Error(fmt::format(HANDOVER_REFUSED, win32::narrow(absolute.native())),
                         std::make_error_code(std::errc::invalid_argument));
    }
    return ok();
}

Result<void> replace_and_start(const std::filesystem::path& update_file, const std::filesystem::path& executable) {
    // A running program's file cannot be replaced on Windows: cmd.exe waits
    // for this process to end, moves the update over it and starts it.
    std::error_code ec;
    const std::filesystem::path update = std::filesystem::absolute(update_file, ec);
    if (ec) return Error::from_code(ec);
    const std::filesystem::path target = std::filesystem::absolute(executable, ec);
    if (ec) return Error::from_code(ec);
    if (auto servable = check_replace_and_start(update, target); !servable) return servable;
    auto folder = system_folder();
    if (!folder) return last_error();
    const std::filesystem::path interpreter = *folder / L"cmd.exe";

    std::vector<wchar_t> environment =
        environment_with({{std::wstring(win32::HANDOVER_UPDATE_VARIABLE), update.native()},
                          {std::wstring(win32::HANDOVER_TARGET_VARIABLE), target.native()}});
    std::wstring command_line = L"cmd.exe " + win32::handover_arguments();
    const std::filesystem::path working_dir = target.parent_path();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(interpreter.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                          working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &process))
        return last_error();
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return ok();
}

bool process_running(std::string_view name) {
    Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.get(), &entry)) return false;
    do {
        std::wstring_view exe(entry.szExeFile, sizeof entry.szExeFile / sizeof entry.szExeFile[0]);
        exe = exe.substr(0, exe.find(L'\0'));
        if (equal_ignoring_ascii_case(narrow(exe), name)) return true;
    } while (::Process32NextW(snapshot.get(), &entry));
    return false;
}

Result<void> start_program(const std::filesystem::path& program, const std::filesystem::path& working_dir) {
    // The shell's documentation asks for COM on the calling thread: some
    // files are started through handlers that are COM objects.
    ComScope com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No box of the shell's own: it would freeze the window behind it, and
    // the caller shows the reason on its notice line anyway.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpFile = program.c_str();
    info.lpDirectory = working_dir.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
        DWORD err = ::GetLastError();
        // Some failures leave only the shell's own code in hInstApp.
        if (err == ERROR_SUCCESS) err = shell_error_code(reinterpret_cast<INT_PTR>(info.hInstApp));
        if (err == ERROR_CANCELLED) return start_error(StartError::Declined);
        return win32::error(err, narrow(program.filename().native()));
    }
    if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
    return ok();
}

namespace win32 {

HWND dialog_owner() {
    if (HWND active = ::GetActiveWindow()) return active;
    HWND found = nullptr;
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND window, LPARAM out) -> BOOL {
            if (!::IsWindowVisible(window) || ::GetWindow(window, GW_OWNER) != nullptr) return TRUE;
            *reinterpret_cast<HWND*>(out) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

}  // namespace win32

std::optional<std::filesystem::path> pick_folder(std::string_view title,
                                                 const std::optional<std::filesystem::path>& start) {
    ComScope com;
    if (!com.usable()) return std::nullopt;
    ComPtr<IFileOpenDialog> dialog;
    if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  reinterpret_cast<void**>(dialog.out()))))
        return std::nullopt;
    FILEOPENDIALOGOPTIONS options = 0;
    if (FAILED(dialog->GetOptions(&options)) ||
        FAILED(dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST)))
        return std::nullopt;
    dialog->SetTitle(widen(title).c_str());
    if (start && !start->empty()) {
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(*start, ec);
        ComPtr<IShellItem> folder;
        if (!ec && SUCCEEDED(::SHCreateItemFromParsingName(absolute.c_str(), nullptr, IID_IShellItem,
                                                           reinterpret_cast<void**>(folder.out()))))
            dialog->SetFolder(folder.get());
    }
    // Cancelling answers an error too; either way nothing was chosen.
    if (FAILED(dialog->Show(win32::dialog_owner()))) return std::nullopt;
    ComPtr<IShellItem> chosen;
    if (FAILED(dialog->GetResult(chosen.out()))) return std::nullopt;
    wchar_t* name = nullptr;
    if (FAILED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &name)) || name == nullptr) return std::nullopt;
    std::filesystem::path result(name);
    ::CoTaskMemFree(name);
    return result;
}

void open_address(std::string_view address) {
    // The shell opens whatever it is given, programs included: only web
    // addresses go to it.
    if (!address.starts_with("https://") && !address.starts_with("http://")) return;
    ComScope com;
    ::ShellExecuteW(nullptr, L"open", widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void exit_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace vorn::platform
