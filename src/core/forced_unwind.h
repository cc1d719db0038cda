// Telling a thread's forced unwind from an exception.
//
// A thread ended by pthread_exit (as CPython ends a daemon thread at shutdown) unwinds its stack
// with a forced unwind: not a failure to handle, but an end that must run to the thread's start, so
// a `catch (...)` clause on its way rethrows it untouched. It is no C++ exception: the C++ runtime
// gives no exception_ptr for it, which is how such a clause tells it apart. (A `catch (const
// abi::__forced_unwind&)` clause would bind a reference to its missing object, which the
// undefined-behaviour sanitizer reports; the type of the exception being handled is not to be read
// either, as the runtime reads it from memory that a forced unwind does not own.)
#pragma once

#include <exception>

namespace selvarin {

// Inside a catch clause: whether what is being handled is a forced unwind. Allocates nothing.
inline bool handling_forced_unwind() noexcept { return std::current_exception() == nullptr; }

}  // namespace selvarin
