/*
 * Tests the job channel, the progress reporter and the cancel flag that carry a background job's
 * Phase values to the window. A job holds a JobSender, which can be copied; the channel closes
 * once every copy is gone. The window holds a JobReceiver and polls it with try_recv or
 * drain_newest. ProgressReporter wraps a sender and calls a repaint function after each report.
 * Threaded tests send on a job thread and drain on the main thread with receive_until_closed,
 * which relies on Closed being reported only after every sent message has been taken.
 */
#include "core/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace vorn {

// gtest uses this to print a Phase in failure messages. NAMES is indexed by the kind's numeric
// value, so its order must follow Phase::Kind; Checking adds item and counts, and Error adds its
// message.
void PrintTo(const Phase& phase, std::ostream* out) {
    static const char* const NAMES[] = {"Connecting", "Checking", "Downloading", "Unpacking", "Ready", "Error"};
    *out << NAMES[static_cast<int>(phase.kind())];
    if (auto* c = phase.get_if<Phase::Checking>()) *out << "(" << c->item << ", " << c->done << "/" << c->total << ")";
    if (auto* e = phase.get_if<Phase::Error>()) *out << "(" << e->message << ")";
}

namespace {

// Waits, without sleeping long, until the channel says every sender is gone,
// collecting what arrives on the way.
std::vector<Phase> receive_until_closed(JobReceiver& receiver) {
    std::vector<Phase> received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        TryRecv<Phase> r = receiver.try_recv();
        // A message is taken whenever one is present. On Empty the thread yields rather than
        // sleeps, and after 20 seconds the loop gives up with a test failure.
        if (r.status == RecvStatus::Closed) break;
        if (r) received.push_back(std::move(*r.message));
        else std::this_thread::yield();
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "channel never closed";
            break;
        }
    }
    return received;
}

TEST(JobChannel, EmptyThenMessageThenClosed) {
    auto [sender, receiver] = make_job_channel();
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Empty);
    EXPECT_TRUE(sender.send(Phase::connecting()));
    TryRecv<Phase> r = receiver.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Message);
    EXPECT_EQ(*r.message, Phase::connecting());
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Empty);

    // A copy keeps the channel open until the last sender is gone, and what
    // was sent before closing is still delivered.
    {
        JobSender copy = sender;
        EXPECT_TRUE(copy.send(Phase::ready()));
        // Moving sender into gone leaves no live sender outside this block, so leaving the block
        // drops the last one.
        JobSender gone = std::move(sender);
    }
    r = receiver.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Message);
    EXPECT_EQ(*r.message, Phase::ready());
    // Closed is repeated on every later call and never turns back into Empty.
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Closed);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Closed);
}

TEST(JobChannel, SendAfterReceiverIsGoneReportsNoListener) {
    auto [sender, receiver] = make_job_channel();
    EXPECT_TRUE(sender.send(Phase::checking("a", 0, 1)));
    { JobReceiver dropped = std::move(receiver); }
    EXPECT_FALSE(sender.send(Phase::ready()));
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Closed);  // the moved-from end
    // A default-constructed sender belongs to no channel, and its send also returns false.
    JobSender default_sender;
    EXPECT_FALSE(default_sender.send(Phase::ready()));
}

TEST(JobChannel, KeepsOrderBetweenThreads) {
    constexpr std::uint64_t COUNT = 20000;
    auto [sender, receiver] = make_job_channel();
    // The sender is moved into the thread, so the channel closes when the thread's lambda is
    // destroyed and receive_until_closed returns.
    std::thread job([sender = std::move(sender)]() mutable {
        for (std::uint64_t i = 0; i < COUNT; ++i) sender.send(Phase::checking("file", i, COUNT));
        sender.send(Phase::ready());
    });
    std::vector<Phase> received = receive_until_closed(receiver);
    job.join();

    // Expects 20,000 checking messages plus ready. Each done must equal its index, which shows
    // that order is kept across threads.
    ASSERT_EQ(received.size(), COUNT + 1);
    for (std::uint64_t i = 0; i < COUNT; ++i) {
        const Phase::Checking* checking = received[i].get_if<Phase::Checking>();
        ASSERT_NE(checking, nullptr) << i;
        ASSERT_EQ(checking->done, i);
    }
    EXPECT_EQ(received.back(), Phase::ready());
}

TEST(JobChannel, ManySendersAllArriveInTheirOwnOrder) {
    constexpr int THREADS = 4;
    constexpr std::uint64_t EACH = 2000;
    auto [sender, receiver] = make_job_channel();
    std::vector<std::thread> jobs;
    for (int t = 0; t < THREADS; ++t)
        jobs.emplace_back([t, copy = sender] {
            for (std::uint64_t i = 0; i < EACH; ++i) copy.send(Phase::unpacking(i, static_cast<std::uint64_t>(t)));
        });
    // Replacing the original with an empty sender leaves only the four copies holding the channel
    // open.
    sender = JobSender();
    std::vector<Phase> received = receive_until_closed(receiver);
    for (std::thread& job : jobs) job.join();

    ASSERT_EQ(received.size(), THREADS * EACH);
    // next[t] is the count expected next from thread t. Messages from different threads may
    // interleave, but each thread's messages must arrive as 0, 1, 2 and so on.
    std::vector<std::uint64_t> next(THREADS, 0);
    for (const Phase& phase : received) {
        const Phase::Unpacking* u = phase.get_if<Phase::Unpacking>();
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(u->done, next[u->total]++);
    }
}

// repaints_ counts the calls to the repaint function that every reporter from make_reporter is
// given.
class Progress : public ::testing::Test {
protected:
    ProgressReporter make_reporter(JobSender sender) {
        return ProgressReporter{std::move(sender), [this] { repaints_.fetch_add(1); }};
    }
    std::atomic<int> repaints_{0};
};

TEST_F(Progress, BurstThenReadyLeavesReadyAsNewest) {
    constexpr std::uint64_t TOTAL = 5000;
    auto [sender, receiver] = make_job_channel();
    std::atomic<bool> burst_sent{false};
    std::thread job([reporter = make_reporter(std::move(sender)), &burst_sent] {
        reporter.report(Phase::connecting());
        for (std::uint64_t i = 0; i < TOTAL; ++i) reporter.report(Phase::checking("system/l2.ini", i, TOTAL));
        reporter.report(Phase::ready());
        burst_sent.store(true);
    });
    // The window's frames: drain whatever is there, keep the newest.
    std::optional<Phase> newest;
    while (!burst_sent.load()) {
        if (auto taken = receiver.drain_newest()) newest = std::move(taken);
        std::this_thread::yield();
    }
    job.join();
    // A last drain after join picks up whatever arrived after the loop's final poll, so ready
    // cannot be missed.
    if (auto taken = receiver.drain_newest()) newest = std::move(taken);

    ASSERT_TRUE(newest);
    EXPECT_EQ(*newest, Phase::ready());
    EXPECT_TRUE(newest->is_final());
    // There is one repaint per report: connecting, 5000 checking reports and ready make TOTAL + 2.
    EXPECT_EQ(repaints_.load(), static_cast<int>(TOTAL + 2));
    // The reporter was moved into the thread and ended with it, so the channel is Closed and
    // nothing is left to drain.
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Closed);
    EXPECT_EQ(receiver.drain_newest(), std::nullopt);
}

TEST_F(Progress, ReportAfterWindowStoppedListeningStillAsksForRepaint) {
    auto [old_sender, old_receiver] = make_job_channel();
    ProgressReporter old_job = make_reporter(std::move(old_sender));
    // The window starts another job: the old receiver is replaced.
    auto [new_sender, new_receiver] = make_job_channel();
    // Assigning new_receiver over old_receiver drops the old job's only receiver, so its sends
    // find no listener.
    old_receiver = std::move(new_receiver);

    std::thread job([&old_job] { old_job.report(Phase::error("late")); });
    job.join();
    // The report still asks for one repaint even though nothing receives it, and the new channel
    // stays Empty.
    EXPECT_EQ(repaints_.load(), 1);
    EXPECT_EQ(old_receiver.try_recv().status, RecvStatus::Empty);
    (void)new_sender;
}

TEST_F(Progress, ReporterWithoutRepaintHandleOnlySends) {
    auto [sender, receiver] = make_job_channel();
    ProgressReporter reporter{std::move(sender), {}};
    // downloading(nullopt, 42) stands for an unknown total with 42 bytes downloaded. The reporter
    // has no repaint function, so the message is the only effect.
    reporter.report(Phase::downloading(std::nullopt, 42));
    TryRecv<Phase> r = receiver.try_recv();
    ASSERT_TRUE(r);
    const Phase::Downloading* d = r.message->get_if<Phase::Downloading>();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->total.has_value());
    EXPECT_EQ(d->downloaded, 42u);
}

TEST(PhaseValue, KindsAndGroups) {
    struct Case {
        Phase phase;
        Phase::Kind kind;
        bool working;
    };
    const Case cases[] = {
        {Phase::connecting(), Phase::Kind::Connecting, true},
        {Phase::checking("a", 1, 2), Phase::Kind::Checking, true},
        {Phase::downloading(10, 5), Phase::Kind::Downloading, true},
        {Phase::unpacking(1, 2), Phase::Kind::Unpacking, true},
        {Phase::ready(), Phase::Kind::Ready, false},
        {Phase::error("x"), Phase::Kind::Error, false},
    };
    // For every kind, is_final is the opposite of is_working. The four working kinds are not
    // final, while Ready and Error are.
    for (const Case& c : cases) {
        EXPECT_EQ(c.phase.kind(), c.kind);
        EXPECT_EQ(c.phase.is_working(), c.working);
        EXPECT_EQ(c.phase.is_final(), !c.working);
    }
    // Equality compares the payload too, so a different item, or a known total against an unknown
    // one, makes two phases unequal.
    EXPECT_NE(Phase::checking("a", 1, 2), Phase::checking("b", 1, 2));
    EXPECT_NE(Phase::downloading(std::nullopt, 5), Phase::downloading(5, 5));
}

TEST(Cancel, FlagSetByWindowStopsWorkerLoop) {
    CancelFlag window_flag = make_cancel_flag();
    EXPECT_FALSE(is_cancelled(window_flag));
    auto [sender, receiver] = make_job_channel();
    std::atomic<bool> started{false};
    // The job gets its own copy of the flag. request_cancel on the window's copy must show through
    // the job's copy, so copies share one state.
    std::thread job([reporter = ProgressReporter{std::move(sender), {}}, flag = window_flag, &started] {
        std::uint64_t rounds = 0;
        started.store(true);
        while (!is_cancelled(flag)) {
            ++rounds;
            std::this_thread::yield();
        }
        Error error = cancelled_error();
        // {:#} formats the error as its plain message, which gives the expected text "Ошибка
        // проверки: cancelled".
        reporter.report(Phase::error(fmt::format("Ошибка проверки: {:#}", error)));
        (void)rounds;
    });
    while (!started.load()) std::this_thread::yield();
    request_cancel(window_flag);
    std::vector<Phase> received = receive_until_closed(receiver);
    job.join();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], Phase::error("Ошибка проверки: cancelled"));
}

TEST(Cancel, NewJobGetsAFreshFlagWhileOldJobKeepsItsOwn) {
    CancelFlag first = make_cancel_flag();
    CancelFlag job_copy = first;
    request_cancel(first);
    request_cancel(first);
    CancelFlag window = make_cancel_flag();  // the next job start replaces the window's handle
    // Cancelling twice changes nothing more. After the window's handle is reset and a new flag is
    // made, the job's copy stays cancelled and the new flag stays clear.
    first.reset();
    EXPECT_TRUE(is_cancelled(job_copy));
    EXPECT_FALSE(is_cancelled(window));
    // A default CancelFlag reads as not cancelled, and request_cancel must accept one.
    EXPECT_FALSE(is_cancelled(CancelFlag()));
    request_cancel(CancelFlag());
}

TEST(Cancel, ErrorIsThePlainMessageWithItsOwnCode) {
    Error error = cancelled_error();
    EXPECT_EQ(fmt::format("{:#}", error), "cancelled");
    // The error carries operation_canceled, so callers can tell a cancel apart from a not-found
    // failure.
    EXPECT_TRUE(error.is(std::errc::operation_canceled));
    EXPECT_FALSE(error.is_not_found());
}

}  // namespace
}  // namespace vorn
