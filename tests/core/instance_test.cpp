/*
 * Tests the single-instance lock that acquire_instance_lock takes. The fixture points HOME and the
 * XDG folders into a temporary directory and clears the display variables, so the lock file lands
 * under the temporary config folder. Holder forks a child that tries the lock, reports the result
 * through a pipe and keeps it until the parent closes its end. This lets one test see how two
 * processes exclude each other. The tests cover refusal while another process holds the lock,
 * release on exit or close, leftover contents, and each failure that lets start-up go on unguarded
 * with exactly one warning.
 */
#include "core/instance.h"

#include "support/device_node.h"
#include "support/file_flag.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <system_error>

namespace vorn::instance {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

class InstanceLock : public ::testing::Test {
protected:
    // Declared before the ScopedEnv members so their initialisers can use its path; members are
    // destroyed in reverse order, so the variables are restored before the folder goes.
    TempDir root{"vorn-instance"};
    ScopedEnv home{"HOME", (root / "home").c_str()};
    ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "xdg-config").c_str()};
    ScopedEnv data_home{"XDG_DATA_HOME", (root / "xdg-data").c_str()};
    // The message box then writes to standard error and returns at once.
    ScopedEnv no_display{"DISPLAY", nullptr};
    ScopedEnv no_wayland{"WAYLAND_DISPLAY", nullptr};

    // The lock is expected under XDG_CONFIG_HOME, not under HOME.
    fs::path lock_path() const { return root / "xdg-config" / "VORN" / "config" / "launcher.lock"; }

    // Checks that the outcome is Unguarded and that exactly one record was logged: the warning
    // naming the lock path and the system's text for the error, which callers build from
    // std::error_code so it matches the platform's wording.
    void expect_unguarded(const std::string& system_message) {
        LogCapture logs;
        auto outcome = acquire_instance_lock();
        EXPECT_TRUE(std::holds_alternative<Unguarded>(outcome));
        auto records = logs.records();
        ASSERT_EQ(records.size(), 1u) << logs.dump();
        EXPECT_TRUE(logs.has(spdlog::level::warn, "launcher::instance",
                             "could not use single-instance lock at " + lock_path().string() + ": " + system_message +
                                 "; continuing unguarded"))
            << logs.dump();
    }
};

// Another process that takes the lock, reports what it got and holds it
// until the pipe to it is closed.
class Holder {
public:
    Holder() {
        // to_child never carries data; the parent closing its write end makes the child's read
        // return 0. from_child carries the single result byte.
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::system_error(errno, std::generic_category());
        pid_ = fork();
        if (pid_ < 0) throw std::system_error(errno, std::generic_category());
        if (pid_ == 0) {
            // Closing the unused ends is what lets each side see end-of-file when the other closes
            // or dies.
            close(to_child[1]);
            close(from_child[0]);
            auto outcome = acquire_instance_lock();
            // 'H' for Held, 'A' for AlreadyRunning, 'U' for anything else.
            char got = std::holds_alternative<Held>(outcome) ? 'H' : std::holds_alternative<AlreadyRunning>(outcome) ? 'A' : 'U';
            // _exit skips atexit handlers and stdio flushing, so the forked copy of the test
            // process does not run the test framework's shutdown.
            if (write(from_child[1], &got, 1) != 1) _exit(2);
            char ignored;
            // Loops until read returns 0 or fails; outcome stays alive meanwhile, so the lock
            // stays held.
            while (read(to_child[0], &ignored, 1) > 0) {
            }
            _exit(0);
        }
        close(to_child[0]);
        // With its own copy of from_child[1] closed, the parent's read returns 0 if the child dies
        // before writing, and got_ becomes '?'.
        close(from_child[1]);
        release_ = to_child[1];
        // Blocks until the child has tried the lock, so got() is final once the constructor
        // returns.
        if (read(from_child[0], &got_, 1) != 1) got_ = '?';
        close(from_child[0]);
    }
    ~Holder() { stop(); }

    char got() const { return got_; }

    // Lets the other process end and waits for it.
    void stop() {
        // Makes stop idempotent: the destructor after an explicit stop does nothing.
        if (pid_ <= 0) return;
        close(release_);
        int status = 0;
        // Waiting for the child to exit keeps the test's next acquire from racing the child's end.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    char got_ = '?';
};

// The first process gets the lock and leaves an empty regular file; this one is refused with a
// message on standard error and no log record; once the first ends, this one gets it.
TEST_F(InstanceLock, SecondProcessIsToldAndTheLockIsFreeAfterTheFirstEnds) {
    Holder first;
    ASSERT_EQ(first.got(), 'H');
    EXPECT_TRUE(fs::is_regular_file(lock_path()));
    EXPECT_EQ(fs::file_size(lock_path()), 0u);

    {
        LogCapture logs;
        ::testing::internal::CaptureStderr();
        auto outcome = acquire_instance_lock();
        std::string shown = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(outcome));
        EXPECT_EQ(shown, "VORN Launcher: The launcher is already running \xE2\x80\x94 check your taskbar.\n");
        EXPECT_TRUE(logs.records().empty()) << logs.dump();
    }

    first.stop();
    auto outcome = acquire_instance_lock();
    ASSERT_TRUE(std::holds_alternative<Held>(outcome));
    EXPECT_TRUE(std::get<Held>(outcome).file.is_open());
    EXPECT_TRUE(fs::exists(lock_path())) << "the lock file stays on disk";

    // While this process holds it, another one is refused.
    Holder second;
    // The Held outcome above is still in scope, so the child is refused.
    EXPECT_EQ(second.got(), 'A');
}

// Closing the Held file is enough for another process to get the lock, though the outcome object
// still lives.
TEST_F(InstanceLock, ClosingTheHandleReleasesTheLock) {
    {
        auto outcome = acquire_instance_lock();
        ASSERT_TRUE(std::holds_alternative<Held>(outcome));
        std::get<Held>(outcome).file.close();
        Holder other;
        EXPECT_EQ(other.got(), 'H');
    }
    EXPECT_TRUE(fs::exists(lock_path()));
}

TEST_F(InstanceLock, LeftoverLockFileIsLockedUnchanged) {
    // The existing contents must survive, so the file is opened without truncation.
    test::write_file(lock_path(), "left by an earlier run");
    auto outcome = acquire_instance_lock();
    ASSERT_TRUE(std::holds_alternative<Held>(outcome));
    EXPECT_EQ(test::read_file(lock_path()), "left by an earlier run");
}

TEST_F(InstanceLock, FolderThatCannotBeCreatedRunsUnguarded) {
    // A regular file where the config folder should be makes creating the folders fail with
    // ENOTDIR.
    test::write_file(root / "xdg-config", "a file where the folder should be");
    expect_unguarded(std::error_code(ENOTDIR, std::generic_category()).message());
}

TEST_F(InstanceLock, LockFileThatCannotBeOpenedRunsUnguarded) {
    // A folder at the lock path makes opening it fail with EISDIR.
    fs::create_directories(lock_path());
    expect_unguarded(std::error_code(EISDIR, std::generic_category()).message());
}

TEST_F(InstanceLock, ReadOnlyLockFileRunsUnguarded) {
    test::write_file(lock_path(), "");
    if (geteuid() != 0) {
        // Without root, owner-read alone makes opening for writing fail with EACCES.
        fs::permissions(lock_path(), fs::perms::owner_read);
        expect_unguarded(std::error_code(EACCES, std::generic_category()).message());
        return;
    }
    // Root opens read-only files for writing; an immutable one it may not.
    test::ScopedFileFlag immutable(lock_path(), FS_IMMUTABLE_FL);
    // Where the flag cannot be set, the test is skipped with the reason.
    if (!immutable.set()) GTEST_SKIP() << immutable.why_not();
    expect_unguarded(std::error_code(EPERM, std::generic_category()).message());
}

// A pipe or a device in the lock file's place: start-up goes on at once,
// unguarded. Should the open block, a reader that closes at once frees it,
// so the test fails instead of hanging.
TEST_F(InstanceLock, LockFileThatIsNotARegularFileRunsUnguardedWithoutWaiting) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to a device",
         [](const fs::path& p) {
             ASSERT_TRUE(test::make_device_node(p.parent_path() / "device"));
             fs::create_symlink(p.parent_path() / "device", p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly made, empty config folder.
        fs::remove_all(lock_path().parent_path());
        fs::create_directories(lock_path().parent_path());
        c.make(lock_path());
        // Taking the lock on another thread lets this one notice a block after ten seconds.
        auto pending = std::async(std::launch::async, [this] { expect_unguarded("not a regular file"); });
        if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ADD_FAILURE() << "taking the lock blocked";
            int fd = ::open(lock_path().c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        // get waits for the thread even after a timeout, and rethrows anything it threw.
        pending.get();
    }
}

}  // namespace
}  // namespace vorn::instance
