// The thread pool capped for a test run that asks for it.
//
// SELVARIN_TEST_POOL_THREADS=n (n > 0) lets the pool run at most n threads while the cap lives. The
// ThreadSanitizer run sets 1: oneTBB hands work between its workers where the sanitizer cannot see
// it (tests/sanitizers/tsan.supp), and with the pool capped every access it checks is one of the
// test's own threads, so no report needs suppressing. A test that starts threads of its own and
// uses the pool takes the cap before its first use of the pool. Links TBB::tbb.
#pragma once

#include <tbb/global_control.h>

#include <cstdlib>
#include <optional>

namespace selvarin::test_support {

inline void cap_pool_as_asked(std::optional<tbb::global_control>& cap) {
  if (const char* env = std::getenv("SELVARIN_TEST_POOL_THREADS"); env != nullptr && std::atoi(env) > 0) {
    cap.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(std::atoi(env)));
  }
}

}  // namespace selvarin::test_support
