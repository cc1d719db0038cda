// The exception of a broken internal invariant, and the switch for the checks that tested builds
// pay for.
#pragma once

#include <exception>
#include <string>
#include <utility>

// Test and sanitizer builds define SELVARIN_CHECKED=1, and so do the module `make test` installs and
// the wheel `make wheel` packs, which come from the units' build: misuse that would otherwise be
// undefined behaviour (reading the wrong alternative of an Expected, a duplicate key pushed as new)
// throws InvariantError there instead.
#ifndef SELVARIN_CHECKED
#define SELVARIN_CHECKED 0
#endif

namespace selvarin {

// A broken internal invariant: thrown, never returned; the binding raises its panic exception.
class InvariantError : public std::exception {
 public:
  explicit InvariantError(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

}  // namespace selvarin
