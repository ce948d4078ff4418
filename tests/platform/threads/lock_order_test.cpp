#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads/LockOrder.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/ScopedLock.h"

namespace {

using Tavro::LockLevel;

// One step of a case: take a new lock at the level, or take again the lock taken at step `again`.
struct Take {
    LockLevel level;
    int again = -1;
};

struct OrderCase {
    const char* name;
    std::vector<Take> takes;  // nested: each is taken while all before it are held
    const char* death;        // the abort message expected, or nullptr when the order holds
};

// Takes the locks nested, each through a ScopedLock, and releases them in reverse.
void takeNested(const std::vector<Take>& takes)
{
    std::vector<std::shared_ptr<Tavro::ILock>> locks;
    std::vector<std::unique_ptr<Tavro::ScopedLock>> guards;
    for (const Take& take : takes) {
        locks.push_back(take.again >= 0 ? locks[static_cast<std::size_t>(take.again)]
                                        : std::make_shared<Tavro::Posix::Lock>(take.level));
        guards.push_back(std::make_unique<Tavro::ScopedLock>(locks.back()));
    }
    while (!guards.empty()) {
        guards.pop_back();
    }
}

class LockOrderDeathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef NDEBUG
        GTEST_SKIP() << "the order is checked in debug builds only";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(LockOrderDeathTest, ATakeAgainstTheOrderAbortsNamingBothLevels)
{
    const OrderCase cases[] = {
        {"the whole order",
         {{LockLevel::Stage},
          {LockLevel::Companion},
          {LockLevel::Suite},
          {LockLevel::Record},
          {LockLevel::Console}},
         nullptr},
        {"levels skipped", {{LockLevel::Stage}, {LockLevel::Console}}, nullptr},
        {"a held lock again, under later ones",
         {{LockLevel::Stage}, {LockLevel::Suite}, {LockLevel::Stage, 0}},
         nullptr},
        {"suite before stage",
         {{LockLevel::Suite}, {LockLevel::Stage}},
         "Lock order violated: Stage lock taken while Suite lock is held"},
        {"companion under the suite",
         {{LockLevel::Stage}, {LockLevel::Suite}, {LockLevel::Companion}},
         "Lock order violated: Companion lock taken while Suite lock is held"},
        {"the next stage under the ended one",
         {{LockLevel::Stage}, {LockLevel::Suite}, {LockLevel::Stage}},
         "Lock order violated: Stage lock taken while Suite lock is held"},
        {"the next stage's lock under the ended stage's", {{LockLevel::Stage}, {LockLevel::Stage}}, nullptr},
        {"two records",
         {{LockLevel::Record}, {LockLevel::Record}},
         "Lock order violated: Record lock taken while Record lock is held"},
        {"anything under the console",
         {{LockLevel::Console}, {LockLevel::Record}},
         "Lock order violated: Record lock taken while Console lock is held"},
        {"the aggregate before its connection",
         {{LockLevel::AggregateStatistics}, {LockLevel::ConnectionStatistics}},
         "Lock order violated: ConnectionStatistics lock taken while AggregateStatistics lock is held"},
    };
    for (const OrderCase& c : cases) {
        if (c.death == nullptr) {
            takeNested(c.takes);
        } else {
            EXPECT_DEATH(takeNested(c.takes), c.death) << c.name;
        }
    }
}

TEST_F(LockOrderDeathTest, OnlyTheLocksStillHeldCount)
{
    // Released locks no longer bind: after the suite lock is let go the stage lock may be taken.
    auto suite = std::make_shared<Tavro::Posix::Lock>(LockLevel::Suite);
    auto stage = std::make_shared<Tavro::Posix::Lock>(LockLevel::Stage);
    {
        Tavro::ScopedLock held(suite);
    }
    {
        Tavro::ScopedLock held(stage);
    }

    // Guards released out of order leave the right lock held.
    auto console = std::make_shared<Tavro::Posix::Lock>(LockLevel::Console);
    auto record = std::make_shared<Tavro::Posix::Lock>(LockLevel::Record);
    {
        auto outer = std::make_unique<Tavro::ScopedLock>(stage);
        auto inner = std::make_unique<Tavro::ScopedLock>(suite);
        outer.reset();
        {
            Tavro::ScopedLock held(record);
        }
        EXPECT_DEATH({ Tavro::ScopedLock held(stage); }, "Stage lock taken while Suite lock is held");
    }

    // Each thread has its own order: another thread's console lock binds nobody here.
    {
        Tavro::ScopedLock held(console);
        std::thread other([&] { Tavro::ScopedLock first(stage); });
        other.join();
    }
}

}  // namespace
