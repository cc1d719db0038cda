#include "core/poisonable_lock.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace selvarin
