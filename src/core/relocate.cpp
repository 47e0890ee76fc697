#include "core/relocate.h"

#include "core/client_folder.h"
#include "core/log.h"
#include "core/utf8_path.h"
#include "platform/platform.h"

#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace vorn {
namespace {

constexpr char NO_CURRENT_EXE[] = "cannot determine current executable";
constexpr char NO_FILE_NAME[] = "executable path has no file name";
constexpr char NO_PARENT[] = "executable path has no parent";
constexpr char CANNOT_CREATE[] = "cannot create {}";
constexpr char CANNOT_COPY[] = "cannot copy launcher to {}";
constexpr char LEFT_ORIGINAL[] = "left original launcher at {}: {}";

// The names of a path, from its root on, without the empty and "." elements
// that doubled or closing separators and "." components give.
std::vector<std::filesystem::path> names(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& element : path) {
        if (element.empty() || element == ".") continue;
        out.push_back(element);
    }
    return out;
}

std::optional<std::filesystem::path> resolved_form(const std::filesystem::path& path) {
    // The names as the file system stores them: where it ignores letter
    // case, two spellings of one folder resolve alike.
    auto resolved = platform::stored_path(path);
    if (!resolved) return std::nullopt;
    return std::move(resolved).value();
}

// Whether `a` and `b` are two names of one file; a link at either counts
// as a file of its own, since a rename replaces the link itself.
bool names_one_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(a, ec)) || fs::is_symlink(fs::symlink_status(b, ec))) return false;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

// The copy goes to a file of its own beside the target and only then takes
// the target's name: a failed copy leaves the launcher there whole, and
// whatever held the name, a link for one, is replaced, never written through.
Result<void> copy_over(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::random_device random;
    std::filesystem::path temporary;
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path name(".");
        name += target.filename();
        name += fmt::format(".{:08x}.tmp", random());
        temporary = target.parent_path() / name;
        auto copied = platform::copy_to_new_file(source, temporary);
        if (copied) break;
        if (!copied.error().is(std::errc::file_exists) || attempt == 16) return copied;
    }
    if (auto replaced = platform::rename_replace(temporary, target); !replaced) {
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        return replaced;
    }
    return ok();
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto canonical_a = resolved_form(a);
    auto canonical_b = resolved_form(b);
    if (canonical_a && canonical_b) return names(*canonical_a) == names(*canonical_b);
    return names(a) == names(b);
}

Result<Relocation> relocate_to_install_dir(const std::filesystem::path& install_dir) {
    auto exe = platform::current_exe();
    if (!exe) return std::move(exe).error().context(NO_CURRENT_EXE);
    return relocate_executable(*exe, install_dir);
}

Result<Relocation> relocate_executable(const std::filesystem::path& exe, const std::filesystem::path& install_dir) {
    const std::filesystem::path dir = exe.parent_path();
    if (holds_client(dir) || (!dir.empty() && same_path(dir, install_dir))) return Relocation{};
    const std::filesystem::path name = exe.filename();
    if (name.empty()) return Error(NO_FILE_NAME);
    const std::filesystem::path target = install_dir / name;
    if (dir.empty()) return Error(NO_PARENT);

    std::error_code ec;
    std::filesystem::create_directories(install_dir, ec);
    if (ec) return Error::from_code(ec).context(CANNOT_CREATE, path_display(install_dir));

    // Two names of one file: a rename between them does nothing at all, so
    // the move is only the removal of the old name.
    if (!names_one_file(exe, target)) {
        if (platform::rename_replace(exe, target)) return Relocation{Relocation::Kind::Moved, target};
        // Most often another file system; a copy then does what the rename could not.
        if (auto copied = copy_over(exe, target); !copied)
            return std::move(copied).error().context(CANNOT_COPY, path_display(target));
    }

    if (auto removed = platform::remove_file(exe); !removed) {
        log::relocate().debug(LEFT_ORIGINAL, path_display(exe), removed.error().message());
        return Relocation{Relocation::Kind::Copied, target};
    }
    return Relocation{Relocation::Kind::Moved, target};
}

}  // namespace vorn
