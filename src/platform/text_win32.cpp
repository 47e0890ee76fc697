/*
 * Turns Win32 error codes into readable UTF-8 messages and std::error_code values, converts text
 * between UTF-8 and UTF-16, and builds cmd.exe arguments for the self-update hand-over.
 * system_text fetches the system message, trims its line break and full stop, and lets
 * fill_inserts put in or drop the %N markers. The category serves that text as its message and
 * maps common codes to std::errc conditions. The error overloads wrap a code in that category, and
 * the one with a subject also carries the filled-in text.
 */
#include "platform/win32.h"

#include <fmt/format.h>

namespace vorn::platform::win32 {
namespace {

// Some of the system's texts hold inserts (%1 for a file name) that only the
// caller could fill; left in, the user reads "%1 is not a valid Win32
// application". Each %N is `subject`, or goes with the blank after it.
std::string fill_inserts(std::string text, std::string_view subject) {
    std::string out;
    out.reserve(text.size() + subject.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a % followed by a digit 1 to 9 is an insert; a lone % at the end, or %0, is copied
        // as is.
        if (text[i] != '%' || i + 1 >= text.size() || text[i + 1] < '1' || text[i + 1] > '9') {
            out += text[i];
            continue;
        }
        // Moves onto the first digit, then onto the last of any further digits, so %12 is consumed
        // whole.
        ++i;
        while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
        // "Cannot open %1" with "a.txt" gives "Cannot open a.txt". Without a subject, the blank
        // after the insert goes; where none follows, the blanks before it go instead, giving
        // "Cannot open".
        if (!subject.empty()) {
            out += subject;
        } else if (i + 1 < text.size() && text[i + 1] == ' ') {
            ++i;
        } else {
            while (!out.empty() && out.back() == ' ') out.pop_back();
        }
    }
    return out;
}

}  // namespace

std::string system_text(DWORD code, std::string_view subject) {
    wchar_t* buffer = nullptr;
    // The allocate flag makes the call store the address of its own buffer in `buffer`, which is
    // freed with LocalFree below. Ignoring inserts leaves the %N markers for fill_inserts.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
    if (buffer != nullptr) ::LocalFree(buffer);
    // The system's messages end in a full stop and a line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Only one full stop goes, and only after the line break and blanks, so "Text.\r\n" becomes
    // "Text".
    if (!text.empty() && text.back() == '.') text.pop_back();
    text = fill_inserts(std::move(text), subject);
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    if (text.empty()) text = fmt::format("system error {}", code);
    return text;
}

namespace {

class ErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }

    std::string message(int code) const override { return system_text(static_cast<DWORD>(code), {}); }

    // Lets callers compare a win32 error_code with portable std::errc values, e.g.
    // ERROR_PATH_NOT_FOUND with no_such_file_or_directory; unlisted codes stay in this category.
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_DRIVE:
            case ERROR_BAD_NETPATH:
            case ERROR_BAD_NET_NAME:
                return std::errc::no_such_file_or_directory;
            case ERROR_ACCESS_DENIED:
            case ERROR_CANNOT_MAKE:
            case ERROR_INVALID_ACCESS:
                return std::errc::permission_denied;
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS:
                return std::errc::file_exists;
            case ERROR_SHARING_VIOLATION:
            case ERROR_LOCK_VIOLATION:
            case ERROR_BUSY:
                return std::errc::device_or_resource_busy;
            case ERROR_NOT_SAME_DEVICE:
                return std::errc::cross_device_link;
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL:
                return std::errc::no_space_on_device;
            case ERROR_DIRECTORY:
                return std::errc::not_a_directory;
            case ERROR_DIR_NOT_EMPTY:
                return std::errc::directory_not_empty;
            case ERROR_FILENAME_EXCED_RANGE:
                return std::errc::filename_too_long;
            case ERROR_INVALID_NAME:
            case ERROR_INVALID_PARAMETER:
                return std::errc::invalid_argument;
            case ERROR_NOT_ENOUGH_MEMORY:
            case ERROR_OUTOFMEMORY:
                return std::errc::not_enough_memory;
            case ERROR_WRITE_PROTECT:
                return std::errc::read_only_file_system;
            case ERROR_BAD_EXE_FORMAT:
            case ERROR_EXE_MACHINE_TYPE_MISMATCH:
                return std::errc::executable_format_error;
            case ERROR_CANCELLED:
            case ERROR_OPERATION_ABORTED:
                return std::errc::operation_canceled;
            case ERROR_NOT_SUPPORTED:
                return std::errc::not_supported;
            default:
                return std::error_condition(code, *this);
        }
    }
};

}  // namespace

std::wstring widen(std::string_view text) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    // The first call only measures the UTF-16 length; the second fills a string of exactly that
    // size.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
    return bytes;
}

const std::error_category& error_category() {
    // One shared instance, since error categories compare by address.
    static const ErrorCategory category;
    return category;
}

Error error(DWORD code) { return Error::from_code(std::error_code(static_cast<int>(code), error_category())); }

Error error(DWORD code, std::string_view subject) {
    return Error(system_text(code, subject), std::error_code(static_cast<int>(code), error_category()));
}

std::wstring handover_arguments() {
    const std::wstring update = L"\"!" + std::wstring(HANDOVER_UPDATE_VARIABLE) + L"!\"";
    const std::wstring target = L"\"!" + std::wstring(HANDOVER_TARGET_VARIABLE) + L"!\"";
    // Waits a second, moves the update file over the target, then starts the target. start takes
    // the empty quoted string as the window title, which leaves the quoted path as the program it
    // runs.
    return L"/S /V:ON /C \"timeout /t 1 /nobreak >nul & move /y " + update + L" " + target + L" >nul & start \"\" " +
           target + L"\"";
}

}  // namespace vorn::platform::win32
