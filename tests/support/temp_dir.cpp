/*
 * Gives tests a private temporary folder, whole-file reading and writing, and environment
 * variables set for a scope. TempDir makes its folder with mkdtemp, or under Windows by trying
 * random names. Its destructor first restores owner rights throughout the tree, then removes it,
 * ignoring every error. ScopedEnv records the previous value at construction and, at destruction,
 * puts it back or unsets the variable.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace vorn::test {

TempDir::TempDir(std::string_view prefix) {
#ifdef _WIN32
    // No mkdtemp: a new folder under a random name, made by this call alone.
    std::random_device random;
    // attempt runs from 0 to 100, so 101 names are tried before giving up.
    for (int attempt = 0;; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(random()));
        std::error_code ec;
        // create_directory is false for an existing folder, so a name already taken leads to
        // another try rather than to sharing that folder.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
        if (attempt == 100) throw std::runtime_error("cannot make a temporary folder for " + std::string(prefix));
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
#endif
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        // Symbolic links are skipped so that the change does not follow one out of the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    // The iterator lists only what lies inside, so the root needs its own change.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

#ifdef _WIN32
// An empty value removes the variable.
void set_env(const char* name, const char* value) { _putenv_s(name, value); }
void unset_env(const char* name) { _putenv_s(name, ""); }
#else
void set_env(const char* name, const char* value) { setenv(name, value, 1); }
void unset_env(const char* name) { unsetenv(name); }
#endif

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // getenv's pointer may not survive the set below, so the old value is copied now.
    if (const char* old = std::getenv(name)) {
        had_value_ = true;
        old_value_ = old;
    }
    if (value) set_env(name, value);
    else unset_env(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_value_) set_env(name_.c_str(), old_value_.c_str());
    else unset_env(name_.c_str());
}

}  // namespace vorn::test
