// Test builds are checked builds: reading the wrong alternative of an Expected throws
// InvariantError (the binding's panic path) instead of reading memory that holds something else.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/error.h"

namespace selvarin {
namespace {

static_assert(SELVARIN_CHECKED, "the C++ tests are built with SELVARIN_CHECKED");

TEST(CheckedExpected, WrongAlternativeThrows) {
  Result<std::string> good = std::string("x");
  Result<std::string> bad = unexpected(CoreError::io("gone"));
  Status ok_status;
  Status failed = unexpected(CoreError::io("gone"));

  EXPECT_EQ(good.value(), "x");
  EXPECT_EQ(bad.error().text(), "gone");
  EXPECT_EQ(failed.error().text(), "gone");
  EXPECT_THROW((void)bad.value(), InvariantError);
  EXPECT_THROW((void)*bad, InvariantError);
  EXPECT_THROW((void)std::move(bad).value(), InvariantError);
  EXPECT_THROW((void)good.error(), InvariantError);
  EXPECT_THROW((void)std::as_const(good).error(), InvariantError);
  EXPECT_THROW((void)ok_status.error(), InvariantError);
}

}  // namespace
}  // namespace selvarin
