/*
 * Exercises the platform layer against real processes and files. It covers finding running
 * processes by name, starting programs directly or through a wine found on PATH, the folder picker
 * and the address opener (which call zenity and xdg-open from PATH), and the large-block allocator
 * with its page release. Each Platform test works in its own TempDir. Tools that must be found on
 * PATH are written as shell scripts into a bin folder, and ScopedEnv makes that folder the whole
 * PATH for the test. Started programs report back by writing a record file that the test waits
 * for. zombie_children and is_mapped read kernel state through /proc and mincore.
 */
#include "platform/memory.h"
#include "platform/platform.h"

#include "support/file_flag.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vorn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::ScopedEnv;
using test::TempDir;
using test::read_file;
using test::record_in_one_step;
using test::wait_for_file;
using test::write_file;
using test::write_script;

// The children of this process that have ended and were never waited for.
std::vector<int> zombie_children() {
    std::vector<int> zombies;
    const std::string self = std::to_string(::getpid());
    // An entry with no readable stat line yields no line from getline and is skipped. Non-process
    // entries of /proc behave this way.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the name may hold spaces, so read after the last ')'.
        auto close = line.rfind(')');
        // The state field starts at close + 2, just after ") ". Requiring close + 4 to fit leaves
        // room for the state letter, a space and one more character, so the substr call never
        // starts past the end.
        if (close == std::string::npos || close + 4 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        // Only state Z counts, and only when the parent field equals this process's pid as text,
        // so zombies of other parents are ignored. The folder name of a matching entry is taken as
        // the zombie's pid.
        if (state == "Z" && ppid == self) zombies.push_back(std::stoi(entry.path().filename().string()));
    }
    return zombies;
}

// unique is the decimal pid followed by the fixture's address modulo 997, so pid 4321 with
// remainder 58 gives "432158". Tests take at most its first six characters so that "Vp" + six +
// ".EXE" stays at 12 bytes, within the kernel's 15-byte command name.
class Platform : public ::testing::Test {
protected:
    TempDir root{"vorn-platform"};
    // Each test gets a name no other process on the machine carries.
    std::string unique = std::to_string(::getpid()) + std::to_string(reinterpret_cast<std::uintptr_t>(this) % 997);
};

TEST_F(Platform, ProcessIsFoundByItsShortNameOrItsExecutableInAnyLetterCase) {
    // Short name and executable alike (up to 15 bytes), a long executable name
    // that the kernel's short name cuts off, and a short name that differs
    // from the executable's, as under wine.
    const std::string short_name = "Vp" + unique.substr(0, 6) + ".EXE";
    const std::string long_name = "vorn-long-process-name-" + unique + ".exe";
    const std::string renamed = "Wn" + unique.substr(0, 6) + ".exe";
    fs::copy_file("/bin/sleep", root / short_name);
    fs::copy_file("/bin/sleep", root / long_name);
    // Each sleep runs from a copy under its test name, so the kernel takes that file name as the
    // process's command name. For long_name, that command name is cut to 15 bytes.
    ChildProcess by_short({(root / short_name).string(), "30"}, {}, root.path());
    ChildProcess by_long({(root / long_name).string(), "30"}, {}, root.path());
    // Opening a FIFO that nobody writes blocks the shell itself, so no child outlives it.
    ASSERT_EQ(::mkfifo((root / "never").c_str(), 0600), 0);
    // The shell writes renamed into its own /proc/<pid>/comm. Its command name then no longer
    // matches its executable, /bin/sh.
    ChildProcess by_comm({"/bin/sh", "-c", "printf %s " + renamed + " > /proc/$$/comm; read x < '" + (root / "never").string() + "'"},
                         {}, root.path());

    auto lowered = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // The comm write happens some time after the shell starts, so the checks wait up to ten
    // seconds for renamed to show up.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!process_running(renamed) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // lowered turns "Vp123456.EXE" into "vp123456.exe", so this checks that the match ignores
    // letter case. long_name is longer than 15 bytes and can only match through the executable.
    EXPECT_TRUE(process_running(lowered(short_name)));
    EXPECT_TRUE(process_running(long_name));
    EXPECT_TRUE(process_running(renamed));
    // A name with one extra character and a name missing its first character must both fail, so
    // the match is on the whole name, not a prefix or suffix.
    EXPECT_FALSE(process_running(short_name + "x"));
    EXPECT_FALSE(process_running(short_name.substr(1)));

    // Waiting for the killed sleep before the last check keeps it from still being seen as
    // running.
    by_short.kill_now();
    by_short.wait_for(5s);
    EXPECT_FALSE(process_running(short_name)) << "an ended process no longer counts";
}

TEST_F(Platform, StartedProgramGetsItsFolderAndNoArgumentsAndIsReaped) {
    const fs::path record = root / "record";
    const fs::path program = root / "client" / "system" / "l2.exe";
    // The record's two lines are $(pwd) and $#. The program must run in its parent folder with no
    // arguments.
    write_script(program, record_in_one_step(record, {"$(pwd)", "$#"}));
    ASSERT_TRUE(start_program(program, program.parent_path()));
    auto text = wait_for_file(record);
    ASSERT_TRUE(text) << "the program did not run";
    EXPECT_EQ(*text, program.parent_path().string() + "\n0\n");

    // An ended child may take a moment to be reaped, so the zombie list is polled for up to ten
    // seconds. A zombie left after that means start_program never waits for its child.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!zombie_children().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(zombie_children().empty()) << "the ended program stays a zombie";
}

// A relative program and folder are both taken from the caller's working
// folder, although the program starts in its own.
TEST_F(Platform, RelativeProgramIsStartedFromTheCallersWorkingFolder) {
    const fs::path record = root / "record";
    write_script(root / "client" / "system" / "l2.exe", record_in_one_step(record, {"$(pwd)"}));
    // With the working folder at root, the relative program and folder both resolve under
    // root/client/system. The record shows the absolute folder the program ran in.
    test::ScopedWorkingDir cwd(root.path());
    ASSERT_TRUE(start_program(fs::path("client") / "system" / "l2.exe", fs::path("client") / "system"));
    auto text = wait_for_file(record);
    ASSERT_TRUE(text) << "the program did not run";
    EXPECT_EQ(*text, (root / "client" / "system").string() + "\n");
}

TEST_F(Platform, WindowsProgramGoesThroughWineOrFailsClearly) {
    const fs::path bin = root / "bin";
    const fs::path program = root / "client" / "system" / "Game.EXE";
    // The file holds only a short fixed header, not a script, so start_program must recognise it
    // from its contents rather than run it directly.
    write_file(program, std::string("MZ\x90\0\x03\0\0\0", 8));
    fs::create_directories(bin);
    // PATH holds only the still-empty bin folder, so the first launch finds no wine.
    ScopedEnv path("PATH", bin.c_str());

    auto without_wine = start_program(program, program.parent_path());
    ASSERT_FALSE(without_wine);
    EXPECT_EQ(without_wine.error().message(),
              program.string() + " is a Windows program, and wine, which Linux needs to run it, is not on PATH");

    const fs::path record = root / "wine-record";
    // The fake wine records its working folder, its argument count and its first argument. These
    // are expected to be the program's folder, 1 and the program's full path.
    write_script(bin / "wine", record_in_one_step(record, {"$(pwd)", "$#", "$1"}));
    // The same launch runs with the owner-execute bit off and then on. Both must go through wine,
    // so the bit does not choose the route.
    for (bool executable_bit : {false, true}) {
        SCOPED_TRACE(executable_bit ? "marked executable" : "not marked executable");
        // Removing the previous round's record makes wait_for_file see only this round's output.
        fs::remove(record);
        if (executable_bit) fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
        ASSERT_TRUE(start_program(program, program.parent_path()));
        auto text = wait_for_file(record);
        ASSERT_TRUE(text) << "wine was not started";
        EXPECT_EQ(*text, program.parent_path().string() + "\n1\n" + program.string() + "\n");
    }
}

TEST_F(Platform, ProgramThatCannotStartIsTheSystemsError) {
    auto missing = start_program(root / "nothing-here", root.path());
    ASSERT_FALSE(missing);
    // A missing file must keep the system's not-found error rather than a message of the
    // launcher's own.
    EXPECT_TRUE(missing.error().is_not_found()) << missing.error().full();

    write_file(root / "data.bin", "not a program");
    fs::permissions(root / "data.bin", fs::perms::owner_all);
    // A text file with the owner-execute bit set fails at exec, and the error must carry
    // executable_format_error.
    auto not_a_program = start_program(root / "data.bin", root.path());
    ASSERT_FALSE(not_a_program);
    EXPECT_TRUE(not_a_program.error().is(std::errc::executable_format_error)) << not_a_program.error().full();

    // start_error builds the launcher's own Declined error with a fixed message. is_start_error
    // tells it apart from a system error like the one above.
    auto declined = start_error(StartError::Declined);
    EXPECT_EQ(declined.message(), "Launch cancelled — the game needs permission to start.");
    EXPECT_TRUE(is_start_error(declined, StartError::Declined));
    EXPECT_FALSE(is_start_error(not_a_program.error(), StartError::Declined));
}

TEST_F(Platform, FolderPickerPassesTitleAndStartAndReadsTheAnswer) {
    const fs::path bin = root / "bin";
    const fs::path args = root / "zenity-args";
    ScopedEnv path("PATH", bin.c_str());
    // Each case fixes what the fake zenity prints and its exit code, the start folder passed, the
    // path expected back and the exact argument list, one argument per line.
    struct Case {
        const char* name;
        std::string output;
        int exit_code;
        std::optional<fs::path> start;
        std::optional<fs::path> expected;
        std::string expected_args;
    };
    // Every call passes these four arguments. A start folder adds --filename with a trailing
    // slash, so /games becomes --filename=/games/.
    const std::string base = "--file-selection\n--directory\n--title\nВыбор папки\n";
    const Case cases[] = {
        {"chosen", "/games/Lineage II\n", 0, std::nullopt, fs::path("/games/Lineage II"), base},
        {"chosen_from_start", "/games/VORN\n", 0, fs::path("/games"), fs::path("/games/VORN"),
         base + "--filename=/games/\n"},
        {"cancelled", "", 1, fs::path("/games"), std::nullopt, base + "--filename=/games/\n"},
        {"no_dialog_possible", "", 255, std::nullopt, std::nullopt, base},
        {"empty_answer", "\n", 0, std::nullopt, std::nullopt, base},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script writes each argument on its own line to args, prints the case's output with
        // no added newline, and exits with the case's code.
        write_script(bin / "zenity", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() +
                                         "'\nprintf '%s' '" + c.output + "'\nexit " + std::to_string(c.exit_code) +
                                         "\n");
        // Exit 0 with a path gives that path without its trailing newline. Exit 1, exit 255 and an
        // answer that is only a newline all give nullopt.
        EXPECT_EQ(pick_folder("Выбор папки", c.start), c.expected);
        EXPECT_EQ(read_file(args), c.expected_args);
    }

    // With zenity removed and PATH holding only bin, the picker cannot run at all and must still
    // return nullopt.
    fs::remove(bin / "zenity");
    EXPECT_EQ(pick_folder("Выбор папки", std::nullopt), std::nullopt) << "no picker installed";
}

TEST_F(Platform, AddressOpensWithoutWaitingAndFailuresStaySilent) {
    const fs::path bin = root / "bin";
    const fs::path record = root / "opened";
    ScopedEnv path("PATH", bin.c_str());
    open_address("https://example.invalid/account");  // no opener at all

    // The opener stays until the test ends it; the call must not wait for it.
    write_script(bin / "xdg-open", record_in_one_step(record, {"$$", "$#", "$1"}) + "exec /bin/sleep 60\n");
    // The fake opener records its pid, argument count and address, then execs a 60-second sleep.
    // The 30-second limit shows that open_address returns before the opener ends.
    const auto before = std::chrono::steady_clock::now();
    open_address("https://example.invalid/#register");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    auto text = wait_for_file(record);
    ASSERT_TRUE(text);
    std::istringstream lines(*text);
    std::string pid, count, address;
    std::getline(lines, pid);
    std::getline(lines, count);
    std::getline(lines, address);
    ::kill(std::stoi(pid), SIGKILL);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(address, "https://example.invalid/#register");

    fs::remove(record);
    // An address starting with a dash must not reach the opener. The 200 ms pause gives a wrongly
    // started opener time to write the record.
    open_address("--help");
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(record)) << "an address that reads as an option is not passed on";

    // A failing opener is not reported either.
    write_script(bin / "xdg-open", "printf failed > '" + record.string() + "'\nexit 4\n");
    open_address("https://example.invalid/");
    // open_address returns nothing to check, so the test only confirms that the failing opener ran
    // and that nothing was raised.
    EXPECT_TRUE(wait_for_file(record));
}

}  // namespace
}  // namespace vorn::platform

namespace vorn::platform {
namespace {

// A block still mapped answers mincore; one given back to the system does not.
bool is_mapped(const void* block) {
    unsigned char resident = 0;
    // Masking with ~4095 rounds the address down to the start of its 4096-byte page, which mincore
    // requires. For example, 0x7f0000001234 becomes 0x7f0000001000.
    void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(block) & ~std::uintptr_t{4095});
    // mincore fails for a range with no mapping, so success means the page is still mapped. The
    // resident value it fills in is not used.
    return mincore(page, 1, &resident) == 0;
}

TEST(LargeBlocks, EverySizeIsUsableAndTheLargeOnesGoBackToTheSystem) {
    // The sizes are zero, one, a page, both sides of LARGE_BLOCK_BYTES, and a 1254 by 1254
    // four-byte picture of 6,290,064 bytes.
    const std::size_t sizes[] = {0, 1, 4096, LARGE_BLOCK_BYTES - 1, LARGE_BLOCK_BYTES, LARGE_BLOCK_BYTES + 1,
                                 std::size_t{1254} * 1254 * 4};
    for (std::size_t size : sizes) {
        auto* block = static_cast<unsigned char*>(allocate_large(size));
        ASSERT_NE(block, nullptr) << size;
        // last is size - 1, clamped so that sizes 0 and 1 do not wrap. Those two sizes skip the
        // writes altogether.
        const std::size_t last = std::max<std::size_t>(size, 2) - 1;
        if (size >= 2) {
            block[0] = 0x5A;
            block[last] = 0xA5;
            EXPECT_EQ(block[0], 0x5A);
            EXPECT_EQ(block[last], 0xA5);
        }
        if (size >= LARGE_BLOCK_BYTES) {
            // 2 << 20 is 2 MiB, so every block of at least LARGE_BLOCK_BYTES must start on a 2 MiB
            // boundary.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (std::uintptr_t{2} << 20), 0u)
                << size << ": on a huge page's boundary";
        }
        free_large(block);
        // Only blocks of at least LARGE_BLOCK_BYTES must be unmapped after free_large. Smaller
        // ones are not checked.
        if (size >= LARGE_BLOCK_BYTES) {
            EXPECT_FALSE(is_mapped(block)) << size << " bytes stayed mapped";
        }
    }
    // free_large must accept nullptr.
    free_large(nullptr);
    // A size that rounding up would wrap is refused, not mapped small.
    EXPECT_EQ(allocate_large(SIZE_MAX - 4096), nullptr);
}

// The toolkit's hooks are switched while it holds blocks of the heap: those
// are freed through free_large too, from any thread.
TEST(LargeBlocks, FreeTakesHeapBlocksAndLargeBlocksFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 50; ++i) {
                void* heap = std::malloc(64 + static_cast<std::size_t>(i));
                auto* large = static_cast<unsigned char*>(allocate_large(LARGE_BLOCK_BYTES + static_cast<std::size_t>(i)));
                // An allocation failure counts once in wrong and ends that thread's loop.
                if (heap == nullptr || large == nullptr) {
                    ++wrong;
                    return;
                }
                // The mark is checked after the heap block is freed through free_large. Freeing
                // the heap block must leave this thread's large block and its last byte untouched.
                large[LARGE_BLOCK_BYTES + static_cast<std::size_t>(i) - 1] = static_cast<unsigned char>(t);
                free_large(heap);
                if (large[LARGE_BLOCK_BYTES + static_cast<std::size_t>(i) - 1] != t) ++wrong;
                free_large(large);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// As the built-in pictures lie in the executable: read-only pages of a file.
TEST(ReadOnlyPages, GivenBackTheyLeaveTheProcessAndReadBackTheSame) {
    TempDir dir;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::string bytes(page * 8, '\0');
    // Byte i is i*7+3 cut to a char, so pages differ from one another and a readback of zeros or
    // of a wrong page fails the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    write_file(dir.path() / "part.bin", bytes);
    const int fd = ::open((dir.path() / "part.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* mapped = mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto* data = static_cast<const char*>(mapped);
    EXPECT_EQ(std::string(data, bytes.size()), bytes);
    // What of the mapping this process holds, in kB (the page cache keeps the file either way).
    auto resident_kb = [&] {
        std::ifstream smaps("/proc/self/smaps");
        // Each smaps entry starts with the mapping's start address in lowercase hex followed by
        // '-'. The first Rss: line after that header belongs to this mapping.
        const std::string start = fmt::format("{:x}-", reinterpret_cast<std::uintptr_t>(mapped));
        std::string line;
        bool inside = false;
        while (std::getline(smaps, line)) {
            if (line.rfind(start, 0) == 0) inside = true;
            else if (inside && line.rfind("Rss:", 0) == 0) return std::stoul(line.substr(4));
        }
        return 0ul;
    };
    const unsigned long page_kb = page / 1024;
    // The full comparison above touched all eight pages, so all of them are resident. With
    // 4096-byte pages, page_kb is 4.
    ASSERT_EQ(resident_kb(), 8 * page_kb);
    // From the middle of the first page to the middle of the last: only the six whole pages go.
    release_read_only_pages(data + page / 2, page * 7);
    // The released range runs from half a page to seven and a half pages. Pages 1 to 6 go, and
    // pages 0 and 7 stay, leaving 2 * page_kb.
    EXPECT_EQ(resident_kb(), 2 * page_kb);
    // A private read-only file mapping refills released pages from the file, so the bytes still
    // match.
    EXPECT_EQ(std::string(data, bytes.size()), bytes) << "read back from the file";
    // release_read_only_pages must accept a null start.
    release_read_only_pages(nullptr, page);
    munmap(mapped, bytes.size());
}

TEST(LargeBlocks, TheAllocatorServesAPictureBuffer) {
    // This is a 1672 by 941 four-byte picture of 6,293,408 bytes, each byte set to 7.
    std::vector<std::uint8_t, LargeAllocator<std::uint8_t>> pixels(std::size_t{1672} * 941 * 4, 7);
    EXPECT_EQ(pixels.front(), 7);
    EXPECT_EQ(pixels.back(), 7);
    const std::uint8_t* block = pixels.data();
    // Swapping with an empty vector frees the buffer through LargeAllocator, after which its pages
    // must no longer be mapped.
    std::vector<std::uint8_t, LargeAllocator<std::uint8_t>>().swap(pixels);
    EXPECT_FALSE(is_mapped(block));
}

}  // namespace
}  // namespace vorn::platform
