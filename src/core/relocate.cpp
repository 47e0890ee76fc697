#include "core/relocate.h"

#include "core/client_folder.h"
#include "core/log.h"
#include "core/utf8_path.h"
#include "platform/platform.h"

#include <optional>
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

    if (platform::rename_replace(exe, target)) return Relocation{Relocation::Kind::Moved, target};

    // Most often another file system; a copy then does what the rename could not.
    if (auto copied = platform::copy_file(exe, target); !copied)
        return std::move(copied).error().context(CANNOT_COPY, path_display(target));

    if (auto removed = platform::remove_file(exe); !removed) {
        log::relocate().debug(LEFT_ORIGINAL, path_display(exe), removed.error().message());
        return Relocation{Relocation::Kind::Copied, target};
    }
    return Relocation{Relocation::Kind::Moved, target};
}

}  // namespace vorn
