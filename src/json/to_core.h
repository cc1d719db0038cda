// The engine's error for a failed JSON read: `CoreError::Json`, whose text is "json error: "
// followed by the reader's message (with " at line L column C" when the fault has a position).
// Every place that turns a reader result into an engine result goes through here.
//
// Thread safety: pure functions.
#pragma once

#include <utility>

#include "core/error.h"
#include "json/reader.h"

namespace selvarin::json {

inline CoreError to_core_error(const Error& e) { return CoreError::json(e.display()); }

// A reader result as an engine result: the value, or the error as `to_core_error` gives it.
template <class T>
selvarin::Result<T> to_core(Result<T> r) {
  if (!r) return unexpected(to_core_error(r.error()));
  return std::move(r).value();
}

}  // namespace selvarin::json
