#pragma once

#include "core/result.h"

#include <filesystem>

// Moving the running launcher's executable into the game's install folder, so
// that the player finds it next to the game. The running process carries on
// from memory; only its file moves.
namespace vorn {

struct Relocation {
    enum class Kind {
        NotNeeded,  // the launcher sits inside a client folder or in the install folder already
        Moved,      // it now lies at `path`; the old file is gone
        Copied,     // a copy lies at `path`; the old file could not be deleted and stays
    };
    Kind kind = Kind::NotNeeded;
    std::filesystem::path path;  // empty for NotNeeded

    bool operator==(const Relocation&) const = default;
};

// Moves the executable the system reports for this process into `install_dir`.
Result<Relocation> relocate_to_install_dir(const std::filesystem::path& install_dir);

// The same for the launcher file at `exe`. Once this process has moved its
// file across file systems the system names the deleted original, so the
// caller passes the file where the launcher now lies.
Result<Relocation> relocate_executable(const std::filesystem::path& exe, const std::filesystem::path& install_dir);

// Whether two paths name the same folder or file: their canonical forms when
// both resolve, else the paths as written. Compared name by name with letter
// case counting; doubled separators and "." make no difference, ".." does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vorn
