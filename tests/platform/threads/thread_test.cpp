/*
 * Exercises the POSIX threading layer: recursive locks and scoped guards, counting semaphores,
 * joinable threads with injectable creation, runnables started through startThread and
 * startMethodThread, and a thread body that throws. Lock ownership is probed from a second
 * std::thread through freeForOtherThreads, because a recursive lock always grants itself to its
 * owner. Semaphores serve as handshakes, so a test can hold a platform thread at a known point and
 * then release it. Failure paths use failingCreate to make creation fail without starting
 * anything, and the logging fixtures check the text that gets recorded. The death tests run in a
 * child process that installs a default logger writing to standard error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/errors/Error.h"
#include "platform/log/DefaultLogger.h"
#include "platform/threads/Threading.h"
#include "platform/time/PosixSystemClock.h"
#include "support/CapturingLogger.h"

namespace {

using Tavro::Testing::CapturingLoggerTest;

// Whether another thread can take the lock right now.
bool freeForOtherThreads(Tavro::ILock& lock)
{
    // taken is written only by the other thread and read after join, so the join orders the write
    // before the read.
    bool taken = false;
    std::thread other([&] {
        // The attempt must come from a second thread, because the recursive lock would always
        // succeed for its owner and could not show whether it is still held.
        taken = lock.tryLock();
        if (taken) {
            // The lock is released at once, so the probe never leaves it held against the test
            // thread.
            lock.unlock();
        }
    });
    other.join();
    return taken;
}

TEST(PosixLock, IsRecursiveAndNeedsOneUnlockPerLock)
{
    Tavro::Posix::Lock lock(Tavro::LockLevel::Record);
    // The two locks plus the tryLock below give this thread three holds, so the lock becomes free
    // only after the third unlock.
    ASSERT_TRUE(lock.lock());
    ASSERT_TRUE(lock.lock());
    EXPECT_TRUE(lock.tryLock());
    EXPECT_FALSE(freeForOtherThreads(lock));
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(lock.unlock());
    // After two unlocks one hold remains, so the other thread still cannot take the lock.
    EXPECT_FALSE(freeForOtherThreads(lock));
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(freeForOtherThreads(lock));
}

TEST(ScopedLock, NestedGuardsOnOneLockNeitherBlockNorLeaveItHeld)
{
    // The lock is built through the factory, so the guards take the shared pointer it returns
    // rather than a concrete lock.
    auto lock = Tavro::Posix::ThreadFactory().createLock(Tavro::LockLevel::Record);
    {
        Tavro::ScopedLock outer(lock);
        EXPECT_TRUE(outer.locked());
        {
            // Re-entering the same lock from the owning thread succeeds instead of deadlocking,
            // because the lock is recursive.
            Tavro::ScopedLock inner(lock);
            EXPECT_TRUE(inner.locked());
        }
        // Leaving the inner guard undoes only its own hold, and the outer guard keeps the lock
        // taken.
        EXPECT_FALSE(freeForOtherThreads(*lock));
    }
    EXPECT_TRUE(freeForOtherThreads(*lock));
}

TEST(ScopedLock, GuardsARegionAgainstOtherThreads)
{
    auto lock = Tavro::Posix::ThreadFactory().createLock(Tavro::LockLevel::Record);
    long counter = 0;  // deliberately plain: only the guard protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                Tavro::ScopedLock guard(lock);
                // Four threads times 20000 increments give 80000. Any increment made outside the
                // lock can be lost and leave a smaller total.
                ++counter;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 80000);
}

using ScopedLockLogTest = CapturingLoggerTest;

TEST_F(ScopedLockLogTest, EmptyLockRunsUnguardedAndWarnsBothWays)
{
    {
        // With a null lock the guard runs its region unguarded. Construction logs one warning and
        // destruction logs another, which is why exactly two entries are expected once the block
        // closes.
        Tavro::ScopedLock guard(nullptr);
        EXPECT_FALSE(guard.locked());
    }
    // The log is read after the block, so the destructor's warning is already recorded.
    const auto entries = m_log->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, Tavro::LogLevel::Warning);
    EXPECT_EQ(entries[0].text, "Attempting to lock a non-initialized lock.");
    EXPECT_EQ(entries[1].level, Tavro::LogLevel::Warning);
    EXPECT_EQ(entries[1].text, "Attempting to unlock a non-initalized lock.");
}

TEST(PosixSemaphore, PostThenWaitOnZeroCountDoesNotBlock)
{
    auto semaphore = Tavro::Posix::ThreadFactory().createSemaphore(0);
    EXPECT_EQ(semaphore->value(), 0);
    // Posting from zero raises the count to 1, so the following wait consumes it without blocking
    // and returns 0.
    EXPECT_EQ(semaphore->post(), 0);
    EXPECT_EQ(semaphore->value(), 1);
    EXPECT_EQ(semaphore->wait(), 0);
    EXPECT_EQ(semaphore->value(), 0);

    // The initial count is reported back by value exactly as given.
    auto three = Tavro::Posix::ThreadFactory().createSemaphore(3);
    EXPECT_EQ(three->value(), 3);
}

TEST(PosixSemaphore, WaitReturnsOnlyAfterAnotherThreadPosts)
{
    Tavro::Posix::Semaphore semaphore(0);
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        // The flag is set before the post, so the main thread can see false only if wait returned
        // before any post happened.
        posted = true;
        semaphore.post();
    });
    EXPECT_EQ(semaphore.wait(), 0);
    EXPECT_TRUE(posted.load());
    poster.join();
}

TEST(PosixSemaphore, FailedInitialisationLeavesAnInertSemaphoreThatReportsFailure)
{
    ::testing::internal::CaptureStderr();
    // A negative initial count fails with EINVAL. The constructor prints the reason to standard
    // error instead of throwing, so the capture surrounds construction only.
    Tavro::Posix::Semaphore semaphore(-1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to open semaphore: " + Tavro::systemErrorText(EINVAL) + "\n");
    // Once initialisation has failed, valid is false, wait and post report -1, and value reports
    // 0.
    EXPECT_FALSE(semaphore.valid());
    EXPECT_EQ(semaphore.wait(), -1);  // returns at once
    EXPECT_EQ(semaphore.post(), -1);
    EXPECT_EQ(semaphore.value(), 0);
}

// The entry echoes its argument, so a join result can be compared with the pointer that was passed
// in.
void* returnArgument(void* argument)
{
    return argument;
}

TEST(PosixThread, JoinReturnsTheResultOnceThenNull)
{
    int marker = 0;
    auto thread = Tavro::Posix::ThreadFactory().createThread(&returnArgument, &marker);
    ASSERT_TRUE(thread->started());
    EXPECT_EQ(thread->join(), &marker);
    // The result is handed out only once, and a second join gets null.
    EXPECT_EQ(thread->join(), nullptr);
}

TEST(PosixThread, ConcurrentJoinsJoinTheSystemThreadOnce)
{
    int marker = 0;
    // Twenty rounds give the four joiners more chances to overlap in different orders.
    for (int round = 0; round < 20; ++round) {
        auto thread = Tavro::Posix::ThreadFactory().createThread(&returnArgument, &marker);
        std::atomic<int> gotResult{0};
        std::vector<std::thread> joiners;
        for (int j = 0; j < 4; ++j) {
            joiners.emplace_back([&] {
                // Only the joiner that actually joins gets the marker and the others get null, so
                // exactly one count is expected.
                if (thread->join() == &marker) {
                    ++gotResult;
                }
            });
        }
        for (auto& joiner : joiners) {
            joiner.join();
        }
        EXPECT_EQ(gotResult.load(), 1);
    }
}

// Both semaphores start at zero. The entry blocks on release and the test blocks on finished until
// each one is posted.
struct ParkedEntry {
    Tavro::Posix::Semaphore release{0};
    Tavro::Posix::Semaphore finished{0};
};

void* parkUntilReleased(void* argument)
{
    auto* parked = static_cast<ParkedEntry*>(argument);
    parked->release.wait();
    // This signals that the thread ran on past the point where its handle was dropped.
    parked->finished.post();
    return nullptr;
}

TEST(PosixThread, DroppingTheOnlyHandleOfARunningThreadDetachesIt)
{
    ParkedEntry parked;
    auto thread = Tavro::Posix::ThreadFactory().createThread(&parkUntilReleased, &parked);
    ASSERT_TRUE(thread->started());
    // The release below is posted only after this reset returns, so if dropping the handle joined
    // the thread, the test would hang here.
    thread.reset();  // must not wait for the parked thread
    parked.release.post();
    EXPECT_EQ(parked.finished.wait(), 0);
}

// This has the signature of pthread_create and returns EAGAIN without starting anything, so a
// Thread built with it fails at creation.
int failingCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
{
    return EAGAIN;
}

// The counter is global because countRun receives a null argument and has nowhere else to record
// that it ran.
std::atomic<int> g_entryRuns{0};

void* countRun(void*)
{
    ++g_entryRuns;
    return nullptr;
}

using ThreadFailureTest = CapturingLoggerTest;

TEST_F(ThreadFailureTest, FailedCreationIsVisibleAndTheEntryNeverRuns)
{
    // The counter is reset because the global keeps its value across tests.
    g_entryRuns = 0;
    Tavro::Posix::Thread thread(&countRun, nullptr, &failingCreate);
    EXPECT_FALSE(thread.started());
    EXPECT_EQ(thread.createError(), EAGAIN);
    // Joining a thread that was never created returns null instead of waiting.
    EXPECT_EQ(thread.join(), nullptr);
    EXPECT_EQ(g_entryRuns.load(), 0);
    EXPECT_TRUE(
        m_log->contains("Cannot create thread: " + Tavro::systemErrorText(EAGAIN), Tavro::LogLevel::Error));
}

// A runnable that reports when it runs and parks until released.
class ParkedRunnable : public Tavro::Runnable {
public:
    // run posts running first, so a test can wait until run has begun, and then blocks on release.
    // runs counts only the calls that got past the release.
    void run() override
    {
        running.post();
        release.wait();
        ++runs;
    }
    Tavro::Posix::Semaphore running{0};
    Tavro::Posix::Semaphore release{0};
    // The counter is atomic because it is written on the platform thread and read on the test
    // thread.
    std::atomic<int> runs{0};
};

TEST(StartThread, TheThreadKeepsItsRunnableAliveUntilRunReturns)
{
    Tavro::Posix::ThreadFactory factory;
    auto runnable = std::make_shared<ParkedRunnable>();
    std::weak_ptr<ParkedRunnable> watch = runnable;
    // These addresses are taken before the reset below, while the test still owns a reference.
    // They stay valid only as long as the thread keeps the runnable alive.
    auto* running = &runnable->running;
    auto* release = &runnable->release;

    auto thread = Tavro::startThread(factory, runnable);
    runnable.reset();  // the caller lets go at once
    ASSERT_TRUE(thread->started());
    // The test waits until run is parked, so the check below is made while run is still in
    // progress.
    running->wait();
    // The caller's pointer is gone, so only the thread's own reference can be keeping the object
    // alive here.
    EXPECT_FALSE(watch.expired());
    release->post();
    EXPECT_EQ(thread->join(), nullptr);
    // After join the thread has dropped its reference, so the runnable has already been destroyed.
    EXPECT_TRUE(watch.expired());
}

TEST(StartThread, DroppedHandleStillRunsTheRunnableToTheEnd)
{
    Tavro::Posix::ThreadFactory factory;
    Tavro::Posix::Semaphore done(0);
    // The returned handle is discarded at once. The lambda still runs and posts done, and the wait
    // below needs that post to return.
    Tavro::startMethodThread(factory, [&done] { done.post(); });
    EXPECT_EQ(done.wait(), 0);
}

// A factory whose threads can never be created, or which returns no thread at all.
class BrokenThreadFactory : public Tavro::Posix::ThreadFactory {
public:
    // When returnNothing is true, createThread returns null. Otherwise it returns a Thread whose
    // creation fails through failingCreate.
    explicit BrokenThreadFactory(bool returnNothing) : m_returnNothing(returnNothing) {}
    std::shared_ptr<Tavro::IThread> createThread(Tavro::ThreadEntry entry, void* argument) override
    {
        if (m_returnNothing) {
            return nullptr;
        }
        return std::make_shared<Tavro::Posix::Thread>(entry, argument, &failingCreate);
    }

private:
    bool m_returnNothing;
};

using StartThreadFailureTest = CapturingLoggerTest;

TEST_F(StartThreadFailureTest, FailureIsVisibleAndReleasesTheRunnable)
{
    // Both failure modes are covered: a thread object that never started, and no thread object at
    // all.
    for (bool returnNothing : {false, true}) {
        SCOPED_TRACE(returnNothing ? "factory returns no thread" : "creation fails");
        BrokenThreadFactory factory(returnNothing);
        auto runnable = std::make_shared<ParkedRunnable>();
        std::weak_ptr<ParkedRunnable> watch = runnable;
        const auto thread = Tavro::startThread(factory, runnable);
        // In the creation-fails mode a handle comes back but is not started. In the other mode
        // nothing comes back.
        EXPECT_TRUE(thread == nullptr || !thread->started());
        EXPECT_EQ(thread == nullptr, returnNothing);
        // run never executed, because no platform thread began.
        EXPECT_EQ(runnable->runs.load(), 0);
        runnable.reset();
        // The holder meant for the entry was freed, so nothing else keeps the runnable.
        EXPECT_TRUE(watch.expired());
        // Only the creation-fails mode has a handle to join, and joining it yields null.
        if (thread) {
            EXPECT_EQ(thread->join(), nullptr);
        }
    }
}

TEST(MethodRunnable, RunsItsFunctionAndAnEmptyOneThrows)
{
    int calls = 0;
    // Each run calls the stored function once, so two runs give two calls.
    Tavro::MethodRunnable counting([&calls] { ++calls; });
    counting.run();
    counting.run();
    EXPECT_EQ(calls, 2);

    Tavro::MethodRunnable empty{std::function<void()>()};
    // Calling an empty std::function throws std::bad_function_call, and run lets that exception
    // through.
    EXPECT_THROW(empty.run(), std::bad_function_call);
}

}  // namespace

namespace {

// In the child of a death test: installs a logger that writes to standard error, starts `body`
// on a platform thread and waits for it to end the process.
[[noreturn]] void runThrowingThread(std::function<void()> body)
{
    // The factory is shared, so the logger and the thread are built from the same one.
    auto factory = std::make_shared<Tavro::Posix::ThreadFactory>();
    // The default logger writes to standard error, which is the stream EXPECT_EXIT matches against
    // its pattern.
    Tavro::setGlobalLogger(
        std::make_shared<Tavro::DefaultLogger>(std::make_shared<Tavro::Posix::SystemClock>(), factory));
    std::shared_ptr<Tavro::IThread> thread = Tavro::startMethodThread(*factory, std::move(body));
    // The exception in the body is expected to end the whole process with status 2 before this
    // join returns.
    thread->join();
    // If the body returned normally, the child would exit with 0 and fail the expected status of
    // 2.
    std::exit(0);  // not reached when the thread ends the process
}

TEST(ThreadEntryDeathTest, AnExceptionLeavingAThreadBodyEndsTheProcessWithStatus2AndALogLine)
{
    // The threadsafe style re-runs the test binary for the child instead of only forking, which
    // gtest advises when the parent already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two cases must both end with status 2: a std::exception, whose text appears in the log line,
    // and a value of another type, which gets a generic line.
    EXPECT_EXIT(runThrowingThread([] { throw std::runtime_error("boom in a stage"); }),
                ::testing::ExitedWithCode(2), "Thread ended by an exception: boom in a stage");
    EXPECT_EXIT(runThrowingThread([] { throw 42; }), ::testing::ExitedWithCode(2),
                "Thread ended by an exception of unknown type");
}

TEST(ThreadEntry, AThreadThatReturnsNormallyHandsBackItsResult)
{
    // The lambda has no captures, so it converts to the plain function pointer the constructor
    // takes. &errno only serves as an address to echo back.
    Tavro::Posix::Thread thread([](void* argument) -> void* { return argument; }, &errno);
    // The comparison uses the pointer taken on this thread, which is the same one passed to the
    // entry, so the echo matches.
    EXPECT_EQ(thread.join(), static_cast<void*>(&errno));
}

}  // namespace
