// JSON values as the decision model reads them: a one-line JSON rendering with readable separators,
// the Python-like float text used inside it, the plain text of any value and of a state.
//
// `render_json_value` writes ", " between elements and ": " after keys, escapes strings byte by byte
// (quote, backslash and control bytes only; non-ASCII stays UTF-8) and writes floats with
// `format_python_float` ("1e+16", "1e-05", "100.0", "NaN", "Infinity"). Integers keep their form.
// `state_to_text` reads a conversation-like array by its "content" members, one line per element.
//
// Thread safety: pure functions; any thread may call them at any time.
#pragma once

#include <string>

#include "json/value.h"

namespace selvarin::sequence {

// Appends the rendering of `value` to `out`. Never fails.
void render_json_value(const json::Value& value, std::string& out);
std::string render_json_value(const json::Value& value);

// The shortest digits that read back to `d`, positional when the decimal exponent lies in [-4, 15]
// (with ".0" added to a whole number), else "d.ddde±XX" with at least two exponent digits.
std::string format_python_float(double d);

// A string's characters unquoted; any other value rendered.
std::string value_to_text(const json::Value& value);

// The plain text of a state: strings unquoted, arrays line by line (an object element with a string
// "content" gives that string), objects as their member values line by line.
std::string state_to_text(const json::Value& value);

}  // namespace selvarin::sequence
