// Stands in for a newer launcher that a hand-over starts: it writes, beside
// itself, how many arguments it got and the path it was started by, then
// ends. The file appears whole (written under another name, then renamed),
// so a test that sees it can read it at once.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
#ifdef _WIN32
    // argv holds the ANSI code page's text, which cannot name every folder.
    (void)argv;
    std::wstring name(32768, L'\0');
    name.resize(GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
    const fs::path self = name;
    const std::u8string utf8 = self.u8string();
    const std::string shown(utf8.begin(), utf8.end());
#else
    const fs::path self = argv[0];
    const std::string& shown = self.native();
#endif
    const fs::path folder = self.parent_path();
    {
        std::ofstream out(folder / "started.tmp", std::ios::binary | std::ios::trunc);
        out << (argc - 1) << '\n' << shown;
        if (!out) return 1;
    }
    std::error_code ec;
    fs::rename(folder / "started.tmp", folder / "started", ec);
    return ec ? 1 : 0;
}
