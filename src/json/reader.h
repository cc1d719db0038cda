// The JSON reader: one whole text becomes one Value, or an Error with its position.
//
// Rules: JSON white space is only space, tab, line feed and carriage return, and only it may stand
// before and after the value (anything else after it is "trailing characters"); arrays and objects
// nest at most 127 levels (the 128th opening bracket fails with "recursion limit exceeded"); a key
// given twice in one object keeps its first position and its last value. Messages use fixed words
// ("expected value", "EOF while parsing a list", "key must be a string", ...) followed, for faults
// found in text, by " at line L column C": L counts from 1, C is the byte count within that line up
// to and including the byte where the fault was found (at the end of the text: the whole line).
//
// Thread safety: parse() is a pure function; any number of threads may call it at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "json/value.h"

namespace selvarin::json {

// Deepest nesting of arrays and objects that the reader accepts.
inline constexpr std::uint32_t kMaxDepth = 127;

struct Error {
  std::string message;
  std::uint32_t line = 0;  // 0: the fault has no position (found in an already parsed value)
  std::uint32_t column = 0;

  // `message`, followed by " at line L column C" when the error has a position.
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = selvarin::Expected<T, Error>;

// Parses the whole of `text` as one JSON value.
Result<Value> parse(std::string_view text);

// The 1-based line and column of byte offset `pos` (the count of bytes consumed) in `text`.
void position_of(std::string_view text, std::size_t pos, std::uint32_t& line, std::uint32_t& column);

}  // namespace selvarin::json
