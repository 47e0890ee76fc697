#pragma once

#include "core/result.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

// What the Windows files of the platform layer share: text is UTF-8 inside
// the program and UTF-16 at every Win32 call, and the system's error codes
// become errors that callers can ask ("is this not-found?") like any other.
namespace vorn::platform::win32 {

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// Win32 error codes, with the system's message as UTF-8 text and the
// portable condition (std::errc) for the codes that have one.
const std::error_category& error_category();
Error error(DWORD code);
// The system's text for `code` with `subject` (a file name, say) in place of
// the inserts some texts hold; without one the inserts are left out.
std::string system_text(DWORD code, std::string_view subject);
Error error(DWORD code, std::string_view subject);
inline Error last_error() { return error(::GetLastError()); }

// The window of the calling thread that a dialog belongs to, so that it is
// modal to it: the active one, else its first visible top-level one; none
// when the thread has no window.
HWND dialog_owner();

// Closes a handle when it goes out of scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    ~Handle() { reset(); }

    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset() {
        if (valid()) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The environment variables through which the self-update hand-over gives
// cmd.exe the two paths, and the argument text that uses them. The paths
// never stand in the command text: cmd.exe expands %NAME% even inside double
// quotes, so a folder called %PATH% would change the command. With delayed
// expansion (/V:ON) !NAME! is replaced after the line has been parsed, and
// what it brings in is not read as command text again.
inline constexpr std::wstring_view HANDOVER_UPDATE_VARIABLE = L"VORN_UPDATE_FILE";
inline constexpr std::wstring_view HANDOVER_TARGET_VARIABLE = L"VORN_LAUNCHER";
std::wstring handover_arguments();

}  // namespace vorn::platform::win32
