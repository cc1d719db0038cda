// Telling a thread's forced unwind from an exception.
//
// A thread ended by pthread_exit (as CPython ends a daemon thread at shutdown) unwinds its stack
// with a forced unwind: not a failure to handle, but an end that must run to the thread's start, so
// a `catch (...)` clause on its way rethrows it untouched. It is no C++ exception and has no type,
// which is how such a clause tells it apart (a `catch (const abi::__forced_unwind&)` clause would
// bind a reference to its missing object, which the undefined-behaviour sanitizer reports).
#pragma once

#include <cxxabi.h>

namespace selvarin {

// Inside a catch clause: whether what is being handled is a forced unwind.
inline bool handling_forced_unwind() noexcept { return abi::__cxa_current_exception_type() == nullptr; }

}  // namespace selvarin
