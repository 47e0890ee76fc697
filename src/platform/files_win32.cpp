/*
 * The Windows backend of the file functions: handles are HANDLE values stored as integers, and
 * folders are walked by full path with GetFileAttributesW and CreateDirectoryW, each step
 * resolving its name again. create_file_beneath first truncates an existing file, and only when
 * none is found does it create one exclusively, refusing reparse points that lead nowhere and
 * targets that are not disk files. The execute bits are ignored.
 */
#include "platform/files.h"

#include "platform/win32.h"

#include <windows.h>

#include <utility>

namespace vorn::platform {
namespace {

using win32::Handle;
using win32::last_error;

// INVALID_HANDLE_VALUE converts to -1, the same value the classes use for a closed file.
HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t as_value(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Readers lock nobody out: others may still read, write, rename or delete the file.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string shown(const std::filesystem::path& path) { return win32::narrow(path.native()); }

Error dangling_link(const std::filesystem::path& path) {
    return Error(fmt::format(DANGLING_LINK, shown(path)), std::make_error_code(std::errc::no_such_file_or_directory));
}

Error not_regular(const std::filesystem::path& path) {
    return Error(fmt::format(NOT_A_REGULAR_FILE, shown(path)), std::make_error_code(std::errc::invalid_argument));
}

// Any reparse point counts as a link; missing attributes (nothing there) never do.
bool is_link(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Makes the folder `path` when missing. What is there is used as it is:
// a link (junction) to a folder is followed, one that leads nowhere refused.
Result<void> ensure_folder(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // A plain folder is used as it is.
        if (!is_link(attributes)) return ok();
        // A link to a folder: it must lead somewhere.
        Handle target(::CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr));
        // Opening with no access and backup semantics follows the reparse point to the folder; any
        // failure to open is reported as a dangling link.
        if (!target.valid()) return dangling_link(path);
        return ok();
    }
    // Something other than a folder holds the name.
    if (attributes != INVALID_FILE_ATTRIBUTES) return win32::error(ERROR_DIRECTORY);
    if (::CreateDirectoryW(path.c_str(), nullptr)) return ok();
    const DWORD err = ::GetLastError();
    // Something appeared between the check and the creation, so its attributes are read again: a
    // folder is accepted, and a reparse point that is not a folder is refused as dangling.
    if (err == ERROR_ALREADY_EXISTS) {
        const DWORD now = ::GetFileAttributesW(path.c_str());
        if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) return ok();
        if (is_link(now)) return dangling_link(path);
    }
    return win32::error(err);
}

// Answers the path of the last folder, not an open handle; the root must exist and be a folder.
Result<std::filesystem::path> walk_dirs(const std::filesystem::path& root, const std::vector<std::string>& components,
                                        std::size_t count) {
    const DWORD attributes = ::GetFileAttributesW(root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return win32::error(ERROR_DIRECTORY);
    std::filesystem::path current = root;
    for (std::size_t i = 0; i < count; ++i) {
        current /= win32::widen(components[i]);
        if (auto made = ensure_folder(current); !made) return std::move(made).error();
    }
    return current;
}

}  // namespace

// The sequential-scan flag is the read-ahead hint for a digest.
Result<InputFile> InputFile::open_sequential(const std::filesystem::path& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    return InputFile(as_value(file));
}

Result<std::size_t> InputFile::read(std::span<char> buffer) {
    // ReadFile takes a DWORD, so one call asks for at most 0x40000000 bytes; the caller reads
    // again for the rest.
    const DWORD want = buffer.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(buffer.size());
    DWORD n = 0;
    if (!::ReadFile(as_handle(handle_), buffer.data(), want, &n, nullptr)) {
        // Mapped to 0 so that the end of the file reads the same as on other systems.
        if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return last_error();
    }
    return static_cast<std::size_t>(n);
}

void InputFile::close() {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
    handle_ = -1;
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    // CREATE_ALWAYS creates or truncates; others may read or delete the file meanwhile, but not
    // write it.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    return OutputFile(as_value(file));
}

Result<OutputFile> OutputFile::create_new(const std::filesystem::path& path) {
    // CREATE_NEW fails when anything already holds the name.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    return OutputFile(as_value(file));
}

Result<void> OutputFile::write_all(const char* data, std::size_t size) {
    while (size > 0) {
        // Written in pieces of at most 0x40000000 bytes, the most one DWORD-sized call accepts.
        const DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(as_handle(handle_), data, piece, &written, nullptr)) return last_error();
        // A call that writes nothing would otherwise loop forever.
        if (written == 0) return win32::error(ERROR_WRITE_FAULT);
        data += written;
        size -= written;
    }
    return ok();
}

Result<void> OutputFile::close() {
    if (handle_ == -1) return ok();
    Result<void> result = flush();
    // A close failure is reported only when the flush succeeded, so the first failure is the one
    // returned.
    if (!::CloseHandle(as_handle(handle_)) && result) result = last_error();
    handle_ = -1;
    return result;
}

Result<void> create_dirs_beneath(const std::filesystem::path& root, const std::vector<std::string>& components) {
    auto dir = walk_dirs(root, components, components.size());
    if (!dir) return std::move(dir).error();
    return ok();
}

Result<OutputFile> create_file_beneath(const std::filesystem::path& root, const std::vector<std::string>& components,
                                       ExecuteBits) {
    // There is no file name to open.
    if (components.empty()) return win32::error(ERROR_INVALID_PARAMETER);
    auto dir = walk_dirs(root, components, components.size() - 1);
    if (!dir) return std::move(dir).error();
    const std::filesystem::path path = *dir / win32::widen(components.back());
    // An existing file, or a link to one, is truncated and written in place;
    // a new one is made exclusively, so nothing is created at the far end of
    // a link. Opening a folder this way fails, which the check below names.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // Checked before opening so that a folder gets the named refusal instead of a system error.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return not_regular(path);
    constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_DELETE;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD err = 0;
    // TRUNCATE_EXISTING comes first, CREATE_NEW only for a missing name. When CREATE_NEW then
    // finds the name taken (made by another process meanwhile), the second attempt truncates it.
    // For example: attempt 0 finds nothing to truncate and CREATE_NEW fails with "file exists";
    // attempt 1 truncates.
    for (int attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 2; ++attempt) {
        file = ::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        err = ::GetLastError();
        if (file != INVALID_HANDLE_VALUE || (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)) break;
        // TRUNCATE_EXISTING follows links, so "not found" together with a reparse point means a
        // link that leads nowhere.
        if (is_link(::GetFileAttributesW(path.c_str()))) return dangling_link(path);
        file = ::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        err = ::GetLastError();
        if (file != INVALID_HANDLE_VALUE || err != ERROR_FILE_EXISTS) break;
    }
    // The error of the last call made.
    if (file == INVALID_HANDLE_VALUE) return win32::error(err);
    // Owned from here, so each refusal below closes the file.
    Handle owned(file);
    // Pipes, consoles and other non-disk handles are refused.
    if (::GetFileType(file) != FILE_TYPE_DISK) return not_regular(path);
    return OutputFile(as_value(owned.release()));
}

Result<VolumeSpace> volume_space(const std::filesystem::path& path) {
    // Backup semantics let a folder be opened as well as a file; links are followed.
    Handle file(::CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return last_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return last_error();
    // The system answers for a folder only.
    std::filesystem::path folder = path;
    // For a file, its parent folder is asked instead.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) folder = path.parent_path();
    // A bare relative file name has no parent, so the current folder is used.
    if (folder.empty()) folder = ".";
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return last_error();
    // The volume serial number identifies the file system; the free bytes are those available to
    // the calling user.
    return VolumeSpace{info.dwVolumeSerialNumber, available.QuadPart};
}

}  // namespace vorn::platform
