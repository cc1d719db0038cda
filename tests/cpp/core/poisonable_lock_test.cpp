#include "core/poisonable_lock.h"

#include <pthread.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace selvarin {
namespace {

void fail_while_holding(const PoisonableLock<std::shared_mutex>& lock) {
  auto g = lock.exclusive();
  throw std::runtime_error("holder fails");
}

TEST(PoisonableLock, NormalExitsLeaveItUsable) {
  PoisonableLock<std::shared_mutex> lock("t lock poisoned");
  { auto g = lock.shared(); }
  { auto g = lock.exclusive(); }
  { auto g = lock.try_exclusive(); EXPECT_TRUE(g.has_value()); }
  EXPECT_FALSE(lock.poisoned());
}

TEST(PoisonableLock, AnUnwindingHolderPoisonsEveryLaterUse) {
  PoisonableLock<std::shared_mutex> lock("t lock poisoned");
  EXPECT_THROW(fail_while_holding(lock), std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  try {
    auto g = lock.shared();
    FAIL() << "a poisoned lock was taken";
  } catch (const InvariantError& e) {
    EXPECT_EQ(std::string(e.what()), "t lock poisoned");
  }
  EXPECT_THROW(lock.exclusive(), InvariantError);
  EXPECT_FALSE(lock.try_exclusive().has_value());
}

// A guard taken while another exception is already in flight (in a destructor during unwinding)
// is not blamed for that exception; one released early is not blamed for a later one.
struct TakesLockInDestructor {
  const PoisonableLock<std::mutex>& lock;
  ~TakesLockInDestructor() { auto g = lock.exclusive(); }
};

TEST(PoisonableLock, OnlyTheHoldersOwnUnwindPoisons) {
  PoisonableLock<std::mutex> lock("m lock poisoned");
  try {
    TakesLockInDestructor t{lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.poisoned());
  try {
    auto g = lock.try_exclusive();
    ASSERT_TRUE(g.has_value());
    g->unlock();
    throw std::runtime_error("after release");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.poisoned());
}

// A critical section that runs out of memory is one failed call: the lock stays usable and is
// released. Every other exception leaving a section is a broken invariant and poisons the lock,
// whichever way the section held it.
TEST(PoisonableLock, ASectionThatRunsOutOfMemoryLeavesItUsable) {
  using Lock = PoisonableLock<std::shared_mutex>;
  const std::function<void()> throws[] = {
      [] { throw std::bad_alloc(); },
      [] { throw std::bad_array_new_length(); },
      [] { throw InvariantError("broken"); },
      [] { throw std::runtime_error("broken"); },
      [] { throw 7; },
  };
  const bool poisons[] = {false, false, true, true, true};
  const std::function<void(const Lock&, const std::function<void()>&)> holds[] = {
      [](const Lock& l, const std::function<void()>& f) { l.with_exclusive(f); },
      [](const Lock& l, const std::function<void()>& f) { l.with_shared(f); },
      [](const Lock& l, const std::function<void()>& f) { (void)l.try_with_exclusive([&] { f(); return 0; }); },
  };
  for (std::size_t t = 0; t < std::size(throws); ++t) {
    for (std::size_t h = 0; h < std::size(holds); ++h) {
      SCOPED_TRACE("exception " + std::to_string(t) + ", hold " + std::to_string(h));
      Lock lock("s lock poisoned");
      bool thrown = false;
      try {
        holds[h](lock, throws[t]);
      } catch (...) {
        thrown = true;  // the section's own exception, rethrown unchanged
      }
      EXPECT_TRUE(thrown);
      EXPECT_EQ(lock.poisoned(), poisons[t]);
      // Released either way: another thread takes it at once (or is told it is poisoned).
      std::thread([&] { EXPECT_EQ(lock.try_with_exclusive([] { return 1; }).has_value(), !poisons[t]); }).join();
      if (poisons[t]) {
        EXPECT_THROW(lock.with_shared([] {}), InvariantError);
      }
    }
  }
}

// A thread ended where it stands (pthread_exit, as the interpreter ends a daemon thread that takes
// its lock back at exit) unwinds through the sections it is in. That is no failure of theirs: each
// lock is released as the stack unwinds and stays usable, the outer one of nested sections too.
TEST(PoisonableLock, AThreadEndedInsideASectionLeavesItUsable) {
  using Lock = PoisonableLock<std::shared_mutex>;
  const auto end_thread = [] { pthread_exit(nullptr); };
  const struct {
    const char* name;
    std::function<void(const Lock& outer, const Lock& inner)> ends_inside;
  } rows[] = {
      {"with_exclusive", [&](const Lock& l, const Lock&) { l.with_exclusive(end_thread); }},
      {"with_shared", [&](const Lock& l, const Lock&) { l.with_shared(end_thread); }},
      {"try_with_exclusive", [&](const Lock& l, const Lock&) { (void)l.try_with_exclusive([&] { end_thread(); return 0; }); }},
      {"nested sections",
       [&](const Lock& outer, const Lock& inner) { outer.with_exclusive([&] { inner.with_shared(end_thread); }); }},
      {"a guard", [&](const Lock& l, const Lock&) { auto g = l.exclusive(); end_thread(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Lock outer("outer lock poisoned");
    Lock inner("inner lock poisoned");
    bool went_on = false;
    std::thread([&] {
      row.ends_inside(outer, inner);
      went_on = true;
    }).join();
    EXPECT_FALSE(went_on);
    for (const Lock* lock : {&outer, &inner}) {
      EXPECT_FALSE(lock->poisoned());
      EXPECT_EQ(lock->with_exclusive([] { return 1; }), 1);  // released: taken at once
    }
  }
}

// A shared section that tells when it has to wait: only a writer holding the lock makes it wait,
// and it says so while the writer still holds the lock; readers let it in at once. The holder here
// starts the reader, and lets go only once the reader has either said it waits or run its section.
TEST(PoisonableLock, ASharedSectionSaysWhenAWriterMakesItWait) {
  using Lock = PoisonableLock<std::shared_mutex>;
  const struct {
    const char* name;
    std::function<void(const Lock&, const std::function<void()>&)> holds;  // runs `start` inside
    bool waits;
  } rows[] = {
      {"free", [](const Lock&, const std::function<void()>& start) { start(); }, false},
      {"held shared", [](const Lock& l, const std::function<void()>& start) { l.with_shared(start); }, false},
      {"held exclusively", [](const Lock& l, const std::function<void()>& start) { l.with_exclusive(start); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Lock lock("w lock poisoned");
    int waits = 0;
    bool ran = false;
    std::promise<void> reached;  // the reader said it waits, or ran its section
    bool told = false;
    const auto tell = [&] {
      if (!std::exchange(told, true)) reached.set_value();
    };
    std::thread reader;
    row.holds(lock, [&] {
      reader = std::thread([&] {
        lock.with_shared(
            [&] {
              ran = true;
              tell();
            },
            [&] {
              ++waits;
              tell();
            });
      });
      EXPECT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "the reader neither ran nor said that it waits";
    });
    reader.join();
    EXPECT_EQ(waits, row.waits ? 1 : 0);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(lock.poisoned());
  }
}

TEST(PoisonableLock, SectionsReturnTheirResults) {
  PoisonableLock<std::shared_mutex> lock("r lock poisoned");
  int value = 4;
  EXPECT_EQ(lock.with_exclusive([&] { return ++value; }), 5);
  int& ref = lock.with_shared([&]() -> int& { return value; });
  EXPECT_EQ(&ref, &value);
  EXPECT_EQ(lock.try_with_exclusive([&] { return value * 2; }), std::optional<int>(10));
}

}  // namespace
}  // namespace selvarin
