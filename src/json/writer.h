// The compact reply writer.
//
// No white space between tokens; object members in insertion order. Strings escape only the
// quotation mark, the backslash and characters below U+0020 (\b \f \n \r \t, else \u00xx with
// lower-case hex); everything else, non-ASCII included, is copied as UTF-8. Integers are plain
// decimal. Doubles use the shortest digits that read back to the same value: positional when the
// decimal exponent of the first significant digit lies in [-5, 15], always with a fractional digit
// ("0.00001", "1.0", "1000000000000000.0"), else exponent form ("1e-6", "2.5e+16", "1e+100"); zero
// is "0.0" and negative zero "-0.0"; values that are not finite are written as null.
//
// Thread safety: pure functions; safe to call from any number of threads. A large document is
// written on the data-parallel pool, in runs spliced in order; the text does not depend on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace selvarin::json {

// Appends the compact text of `v` to `out`.
void write(const Value& v, std::string& out);
std::string to_string(const Value& v);

// Appends `s` as a quoted, escaped JSON string.
void write_string(std::string_view s, std::string& out);
// Appends `d` by the reply float rule; a non-finite value appends null.
void write_f64(double d, std::string& out);
void write_u64(std::uint64_t u, std::string& out);
void write_i64(std::int64_t i, std::string& out);

}  // namespace selvarin::json
