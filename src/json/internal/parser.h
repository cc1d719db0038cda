// The byte-level JSON parser shared by `parse` and the record reader's text source.
//
// Internal to src/json. The parser walks a text with a raw pointer; every function that can fail
// returns false after recording one Error (message plus the byte offset it refers to), and the
// caller stops. Nesting depth is counted in `depth` so that a record reader that opens arrays and
// objects itself shares the same limit with the values it skips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"

namespace selvarin::json::internal {

inline bool is_json_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

class Parser {
 public:
  explicit Parser(std::string_view text)
      : b_(text.data()), p_(text.data()), e_(text.data() + text.size()) {}

  std::string_view text() const { return {b_, static_cast<std::size_t>(e_ - b_)}; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - b_); }
  bool at_end() const { return p_ == e_; }
  // The next byte; only valid when !at_end().
  unsigned char peek() const { return static_cast<unsigned char>(*p_); }
  void bump() { ++p_; }

  void skip_ws() {
    while (p_ != e_ && is_json_ws(static_cast<unsigned char>(*p_))) ++p_;
  }

  // Parses one value (white space before it is skipped) into `out`.
  bool parse_value(Value& out);
  // Parses a string whose opening quote was just consumed; appends its decoded text to `out`.
  bool parse_string_body(std::string& out);
  // Parses a number starting at the current byte ('-' or a digit). When `raw` is given it receives
  // the number's text.
  bool parse_number(Value& out, std::string_view* raw = nullptr);
  // Consumes the literal `word` (null/true/false) whose first byte is current.
  bool parse_literal(std::string_view word);

  // Nesting: entering fails with "recursion limit exceeded" past kMaxDepth levels. Call after the
  // opening bracket was consumed.
  bool enter() {
    if (++depth_ > kMaxDepth) return fail_at(offset(), "recursion limit exceeded");
    return true;
  }
  void leave() { --depth_; }

  // Errors. `fail_at(pos)` positions the error after `pos` consumed bytes; `fail_peek` at the
  // current byte (counted as consumed), `fail_eof` at the end of the text.
  bool fail_at(std::size_t pos, std::string message);
  bool fail_peek(std::string message) {
    return fail_at(p_ == e_ ? offset() : offset() + 1, std::move(message));
  }
  bool fail_here(std::string message) { return fail_at(offset(), std::move(message)); }
  bool fail_eof(std::string message) {
    return fail_at(static_cast<std::size_t>(e_ - b_), std::move(message));
  }
  Error& error() { return err_; }

 private:
  bool parse_array(Value& out);
  bool parse_object(Value& out);
  bool parse_escape(std::string& out);
  bool parse_hex4(std::uint32_t& cp);

  const char* b_;
  const char* p_;
  const char* e_;
  std::uint32_t depth_ = 0;
  Error err_;
};

}  // namespace selvarin::json::internal
