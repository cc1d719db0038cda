// Sources and field readers of the record reader.
//
// The text source drives the byte-level parser token by token, so a record is read in one pass
// over its text with the parser's positions and nesting count; values a record does not know are
// parsed and dropped. The value source walks an already parsed Value with a stack of open
// containers. Field readers only see the Source interface, so every rule (which JSON kinds a field
// accepts and how a mismatch is worded) is written once for both.
#include "json/record.h"

#include <charconv>
#include <cmath>

#include "core/error.h"
#include "core/quote.h"
#include "json/internal/parser.h"

namespace selvarin::json {

namespace {

// Rust-like rendering of a double inside a message: every digit positionally, ".0" for integers.
std::string format_float_for_message(double d) {
  // NaN and the infinities are rendered by hand, before to_chars in fixed form, so every other
  // input is finite.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Large enough for the fixed form of any finite double, whose longest renderings run past three
  // hundred digits (the largest value, or the smallest subnormal written out after "0.").
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Integral values come back from to_chars without a point, so 3.0 renders as "3" and becomes
  // "3.0", while 2.5 stays "2.5" and 1e20 becomes "100000000000000000000.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}


}  // namespace

// Quotes the part of `value` that quoted_part returns. When that part is shorter than `value`,
// kCutMark follows the closing quote.
void append_debug_quoted(std::string_view value, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view s = quoted_part(value);
  const auto escape_code = [&out](unsigned c) {
    out += "\\u{";
    if (c >= 16) out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
    out += "}";
  };
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The C1 controls U+0080..U+009F are the two-byte sequences C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        escape_code(next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Other bytes below 0x20 and DEL get the brace form. Bytes from 0x80 up that are not part
        // of a C1 pair are copied raw.
        if (c < 0x20 || c == 0x7f) {
          escape_code(c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  if (s.size() < value.size()) out += kCutMark;
}

// The wording of a found value inside "invalid type" and "invalid value" messages. `null_word`
// picks "null" or "unit value" for null. Strings carry their quoted text, while arrays and objects
// are named without their contents.
std::string describe(const Value& v, NullWord null_word) {
  switch (v.kind()) {
    case Kind::Null: return null_word == NullWord::Null ? "null" : "unit value";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Kind::NegInt: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Kind::Float: return "floating point `" + format_float_for_message(v.as_f64()) + "`";
    case Kind::String: {
      std::string s = "string ";
      append_debug_quoted(v.as_string(), s);
      return s;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only when kind() returns something outside the enumerators listed above.
  return "value";
}

// A coarser wording with an article, in which all three numeric kinds read as "a number".
const char* kind_words(const Value& v) noexcept {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::UInt:
    case Kind::NegInt:
    case Kind::Float: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

// Empty gives "there are no variants", {a} gives "`a`", and {a, b} gives "`a` or `b`". Three or
// more give "one of `a`, `b`, `c`", without "or".
std::string one_of(std::span<const std::string_view> names) {
  std::string s;
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += "`";
    s += names[i];
    s += "`";
  }
  return s;
}

namespace {

Error unknown_variant(const Source& src, std::string_view name, std::span<const std::string_view> names) {
  return src.error("unknown variant `" + shortened(name) + "`, expected " + one_of(names));
}

// Linear search. When a name appears twice, the first index wins, and nullopt means the name is
// unknown.
std::optional<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

// Containers are reported at their opening bracket without being consumed. A scalar is read
// through scalar() so that its value can be described, which in the text source consumes it and
// places the error after it. A failing peek or scalar passes its own error through.
Error Source::type_mismatch(std::string_view expected) {
  Result<Next> k = peek();
  if (!k) return std::move(k).error();
  if (*k == Next::Array || *k == Next::Object) {
    return error_at_next("invalid type: " + std::string(*k == Next::Array ? "sequence" : "map") +
                         ", expected " + std::string(expected));
  }
  Result<const Value*> v = scalar();
  if (!v) return std::move(v).error();
  return invalid_type(**v, expected);
}

Error Source::invalid_type(const Value& found, std::string_view expected) const {
  return error("invalid type: " + describe(found, null_word_) + ", expected " + std::string(expected));
}

Error Source::invalid_value(const Value& found, std::string_view expected) const {
  return error("invalid value: " + describe(found, null_word_) + ", expected " + std::string(expected));
}

// For example, "invalid length 3, expected fewer elements in array".
Error Source::invalid_length(std::size_t n, std::string_view expected) const {
  return error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// ---------------- text source ----------------

namespace {

// Checks that the next value is null ("invalid type: {found}, expected unit" otherwise).
Outcome read_unit(Source& src) {
  // Peeking first means a non-null value is reported as a type mismatch instead of being parsed as
  // something else.
  SELVARIN_TRY(const Source::Next k, src.peek());
  if (k != Source::Next::Null) return Unexpected{src.type_mismatch("unit")};
  SELVARIN_TRY_VOID(src.scalar());
  return {};
}

// Reads a record straight from text, one token at a time, through a single Parser. Opening
// brackets go through enter() and closing ones through leave(), so records share the parser's
// nesting limit. `first_` holds one flag per open container.
class TextSource final : public Source {
 public:
  TextSource(std::string_view text, NullWord w) : Source(w), p_(text) {}

  // Classifies by the first byte only and consumes nothing. "nope" is reported as Null here, and
  // its fault is found only when scalar() parses it.
  Result<Next> peek() override {
    p_.skip_ws();
    if (p_.at_end()) return fail_eof("EOF while parsing a value");
    switch (p_.peek()) {
      case 'n': return Next::Null;
      case 't': case 'f': return Next::Bool;
      case '"': return Next::String;
      case '[': return Next::Array;
      case '{': return Next::Object;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return Next::Number;
      default:
        p_.fail_peek("expected value");
        return Unexpected{p_.error()};
    }
  }

  // Numbers keep their raw text for number_text(). `number_` is reset on every call, so the text
  // is empty after a non-number. The returned pointer aims at `scratch_`, which the next call
  // overwrites.
  Result<const Value*> scalar() override {
    p_.skip_ws();
    number_ = {};
    if (!p_.at_end() && (p_.peek() == '-' || (p_.peek() >= '0' && p_.peek() <= '9'))) {
      std::string_view raw;
      if (!p_.parse_number(scratch_, &raw)) return Unexpected{p_.error()};
      number_ = raw;
      return &scratch_;
    }
    if (!p_.parse_value(scratch_)) return Unexpected{p_.error()};
    return &scratch_;
  }

  std::string_view number_text() const override { return number_; }

  // Parses the whole value and drops it, so a skipped value is still fully checked and counted
  // against the depth limit.
  Outcome skip() override {
    Value v;
    if (!p_.parse_value(v)) return Unexpected{p_.error()};
    return {};
  }

  Outcome begin_array() override {
    p_.skip_ws();
    if (p_.at_end() || p_.peek() != '[') return Unexpected{type_mismatch("a sequence")};
    p_.bump();
    if (!p_.enter()) return Unexpected{p_.error()};
    first_.push_back(true);
    return {};
  }

  // On ']' the array is closed and false returned. The first element needs no comma, while later
  // ones need one that is not followed by ']'. For "[1,2]": true, then ',' is consumed and true is
  // returned, then ']' closes the array and false is returned.
  Result<bool> next_element() override {
    p_.skip_ws();
    if (p_.at_end()) return fail_eof("EOF while parsing a list");
    unsigned char c = p_.peek();
    if (c == ']') {
      close();
      return false;
    }
    if (first_.back()) {
      first_.back() = false;
      return true;
    }
    if (c != ',') return fail_peek("expected `,` or `]`");
    p_.bump();
    p_.skip_ws();
    if (p_.at_end()) return fail_eof("EOF while parsing a value");
    if (p_.peek() == ']') return fail_peek("trailing comma");
    return true;
  }

  // Closes an array whose reader wants no more elements. A further element after a comma is
  // reported as "trailing characters" at its first byte, while ", ]" is reported as "trailing
  // comma".
  Outcome end_array() override {
    p_.skip_ws();
    if (p_.at_end()) return fail_eof("EOF while parsing a list");
    unsigned char c = p_.peek();
    if (c == ']') {
      close();
      return {};
    }
    if (c == ',') {
      p_.bump();
      p_.skip_ws();
      if (!p_.at_end() && p_.peek() == ']') return fail_peek("trailing comma");
      return fail_peek("trailing characters");
    }
    return fail_peek("expected `,` or `]`");
  }

  Outcome begin_object() override {
    p_.skip_ws();
    if (p_.at_end() || p_.peek() != '{') return Unexpected{type_mismatch("a map")};
    p_.bump();
    if (!p_.enter()) return Unexpected{p_.error()};
    first_.push_back(true);
    return {};
  }

  // The same comma rules as next_element. The key is cleared first because parse_string_body
  // appends, and the colon is consumed, so the next read is the member's value.
  Result<bool> next_key(std::string& key) override {
    p_.skip_ws();
    if (p_.at_end()) return fail_eof("EOF while parsing an object");
    unsigned char c = p_.peek();
    if (c == '}') {
      close();
      return false;
    }
    if (first_.back()) {
      first_.back() = false;
    } else {
      if (c != ',') return fail_peek("expected `,` or `}`");
      p_.bump();
      p_.skip_ws();
      if (p_.at_end()) return fail_eof("EOF while parsing a value");
      c = p_.peek();
      if (c == '}') return fail_peek("trailing comma");
    }
    if (c != '"') return fail_peek("key must be a string");
    p_.bump();
    key.clear();
    if (!p_.parse_string_body(key)) return Unexpected{p_.error()};
    SELVARIN_TRY_VOID(colon());
    return true;
  }

  // Accepts "Name" or {"Name": null}. An unknown name fails before its colon is looked for. "{}"
  // and any member after the first are reported as "expected value", and a non-null value goes
  // through read_unit's type mismatch.
  Result<std::size_t> unit_variant(std::span<const std::string_view> names) override {
    p_.skip_ws();
    if (p_.at_end()) return fail_eof("EOF while parsing a value");
    unsigned char c = p_.peek();
    std::string name;
    if (c == '"') {
      p_.bump();
      if (!p_.parse_string_body(name)) return Unexpected{p_.error()};
      auto i = variant_index(name, names);
      if (!i) return Unexpected{unknown_variant(*this, name, names)};
      return *i;
    }
    if (c != '{') return fail_peek("expected value");
    p_.bump();
    if (!p_.enter()) return Unexpected{p_.error()};
    p_.skip_ws();
    if (p_.at_end()) return fail_eof("EOF while parsing a value");
    c = p_.peek();
    if (c != '"') return fail_peek(c == '}' ? "expected value" : "key must be a string");
    p_.bump();
    if (!p_.parse_string_body(name)) return Unexpected{p_.error()};
    auto i = variant_index(name, names);
    if (!i) return Unexpected{unknown_variant(*this, name, names)};
    SELVARIN_TRY_VOID(colon());
    SELVARIN_TRY_VOID(read_unit(*this));
    p_.skip_ws();
    if (p_.at_end()) return fail_eof("EOF while parsing an object");
    if (p_.peek() != '}') return fail_peek("expected value");
    p_.bump();
    p_.leave();
    return *i;
  }

  // The position is the count of bytes consumed so far.
  Error error(std::string message) const override {
    Error e{std::move(message), 0, 0};
    position_of(p_.text(), p_.offset(), e.line, e.column);
    return e;
  }

  // Counts the next byte as consumed, as fail_peek does, so the column lands on the byte that
  // starts the next value.
  Error error_at_next(std::string message) const override {
    Error e{std::move(message), 0, 0};
    std::size_t pos = p_.at_end() ? p_.offset() : p_.offset() + 1;
    position_of(p_.text(), pos, e.line, e.column);
    return e;
  }

  // After a record, only white space may remain in the text.
  Outcome finish() override {
    p_.skip_ws();
    if (!p_.at_end()) return fail_peek("trailing characters");
    return {};
  }

 private:
  Unexpected<Error> fail_eof(const char* m) {
    p_.fail_eof(m);
    return Unexpected{p_.error()};
  }
  Unexpected<Error> fail_peek(const char* m) {
    p_.fail_peek(m);
    return Unexpected{p_.error()};
  }
  Outcome colon() {
    p_.skip_ws();
    if (p_.at_end()) return fail_eof("EOF while parsing an object");
    if (p_.peek() != ':') return fail_peek("expected `:`");
    p_.bump();
    return {};
  }
  // Precondition: the current byte is the closing bracket of the innermost open container.
  void close() {
    p_.bump();
    p_.leave();
    first_.pop_back();
  }

  internal::Parser p_;
  Value scratch_;
  std::string_view number_;
  std::vector<bool> first_;  // per open container: no element or member read yet
};

// ---------------- value source ----------------

class ValueSource final : public Source {
 public:
  ValueSource(const Value& v, NullWord w) : Source(w), next_(&v) {}

  // Never fails, since the kind is already known.
  Result<Next> peek() override {
    switch (next_->kind()) {
      case Kind::Null: return Next::Null;
      case Kind::Bool: return Next::Bool;
      case Kind::UInt: case Kind::NegInt: case Kind::Float: return Next::Number;
      case Kind::String: return Next::String;
      case Kind::Array: return Next::Array;
      case Kind::Object: return Next::Object;
    }
    return Next::Null;
  }

  // The pointer is the walked value itself. skip() has nothing to do because only next_element and
  // next_key move `next_`.
  Result<const Value*> scalar() override { return next_; }
  Outcome skip() override { return {}; }

  Outcome begin_array() override {
    if (!next_->is_array()) return Unexpected{invalid_type(*next_, "a sequence")};
    stack_.push_back(Frame{next_, 0});
    return {};
  }

  // Returns true with `next_` on the next element, and false once the array is exhausted, at which
  // point its frame is popped.
  Result<bool> next_element() override {
    if (stack_.empty()) throw InvariantError("json record reader: element read outside an array");
    Frame& f = stack_.back();
    const Array& a = f.container->as_array();
    if (f.index < a.size()) {
      next_ = &a[f.index++];
      return true;
    }
    stack_.pop_back();
    return false;
  }

  // Leftover elements are an error that reports the whole array's size. For [1,2,3] read as two
  // elements, the message is "invalid length 3, expected fewer elements in array".
  Outcome end_array() override {
    if (stack_.empty()) throw InvariantError("json record reader: array closed twice");
    const Array& a = stack_.back().container->as_array();
    if (stack_.back().index < a.size()) {
      return Unexpected{invalid_length(a.size(), "fewer elements in array")};
    }
    stack_.pop_back();
    return {};
  }

  Outcome begin_object() override {
    if (!next_->is_object()) return Unexpected{invalid_type(*next_, "a map")};
    stack_.push_back(Frame{next_, 0});
    return {};
  }

  // Members come in the Object's stored order, and each key is copied into `key`.
  Result<bool> next_key(std::string& key) override {
    if (stack_.empty()) throw InvariantError("json record reader: member read outside an object");
    Frame& f = stack_.back();
    const Object& o = f.container->as_object();
    if (f.index < o.size()) {
      const auto& m = o[f.index++];
      key = m.first;
      next_ = &m.second;
      return true;
    }
    stack_.pop_back();
    return false;
  }

  // {"A": 1} fails with "invalid type: integer `1`, expected unit". An object with zero or two
  // members fails with "invalid value: map, expected map with a single key".
  Result<std::size_t> unit_variant(std::span<const std::string_view> names) override {
    if (const std::string* s = next_->if_string()) {
      auto i = variant_index(*s, names);
      if (!i) return Unexpected{unknown_variant(*this, *s, names)};
      return *i;
    }
    if (const Object* o = next_->if_object()) {
      if (o->size() != 1) return Unexpected{invalid_value(*next_, "map with a single key")};
      const auto& m = (*o)[0];
      auto i = variant_index(m.first, names);
      if (!i) return Unexpected{unknown_variant(*this, m.first, names)};
      if (!m.second.is_null()) return Unexpected{invalid_type(m.second, "unit")};
      return *i;
    }
    return Unexpected{invalid_type(*next_, "string or map")};
  }

  Error error(std::string message) const override { return Error{std::move(message), 0, 0}; }
  Error error_at_next(std::string message) const override { return Error{std::move(message), 0, 0}; }

 private:
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  const Value* next_;
  std::vector<Frame> stack_;
};

}  // namespace

std::unique_ptr<Source> make_text_source(std::string_view text, NullWord null_word) {
  return std::make_unique<TextSource>(text, null_word);
}

std::unique_ptr<Source> make_value_source(const Value& v, NullWord null_word) {
  return std::make_unique<ValueSource>(v, null_word);
}

// ---------------- field readers ----------------

Outcome read_bool(Source& src, bool& out) {
  SELVARIN_TRY(const Source::Next k, src.peek());
  if (k != Source::Next::Bool) return Unexpected{src.type_mismatch("a boolean")};
  SELVARIN_TRY(const Value* v, src.scalar());
  out = v->as_bool();
  return {};
}

Outcome read_string(Source& src, std::string& out) {
  SELVARIN_TRY(const Source::Next k, src.peek());
  if (k != Source::Next::String) return Unexpected{src.type_mismatch("a string")};
  SELVARIN_TRY(const Value* v, src.scalar());
  out = v->as_string();
  return {};
}

namespace {
// Consumes the next value when it is a number; otherwise returns the type mismatch.
Result<const Value*> next_number(Source& src, std::string_view expected) {
  SELVARIN_TRY(const Source::Next k, src.peek());
  if (k != Source::Next::Number) return Unexpected{src.type_mismatch(expected)};
  return src.scalar();
}
}  // namespace

// A float is a type mismatch, even when written as 1.0. A negative integer, or one above `max`, is
// an invalid value, so with a max of 255, 300 gives "invalid value: integer `300`, expected ...".
Outcome read_unsigned(Source& src, std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  SELVARIN_TRY(const Value* number, next_number(src, expected));
  const Value& v = *number;
  switch (v.kind()) {
    case Kind::UInt:
      if (v.as_u64() > max) return Unexpected{src.invalid_value(v, expected)};
      out = v.as_u64();
      return {};
    case Kind::NegInt: return Unexpected{src.invalid_value(v, expected)};
    default: return Unexpected{src.invalid_type(v, expected)};
  }
}

Outcome read_signed(Source& src, std::int64_t& out, std::int64_t min, std::int64_t max,
                    std::string_view expected) {
  SELVARIN_TRY(const Value* number, next_number(src, expected));
  const Value& v = *number;
  switch (v.kind()) {
    case Kind::UInt:
      // Positive integers are checked against `max`, with a negative `max` clamped to zero for the
      // unsigned comparison. "-0" arrives as a Float, so it is an invalid type here.
      if (v.as_u64() > static_cast<std::uint64_t>(max < 0 ? 0 : max)) {
        return Unexpected{src.invalid_value(v, expected)};
      }
      out = static_cast<std::int64_t>(v.as_u64());
      return {};
    case Kind::NegInt:
      // NegInt values are below zero, so only the lower bound is checked.
      if (v.as_i64() < min) return Unexpected{src.invalid_value(v, expected)};
      out = v.as_i64();
      return {};
    default: return Unexpected{src.invalid_type(v, expected)};
  }
}

Outcome read_f64(Source& src, double& out, std::string_view expected) {
  SELVARIN_TRY(const Value* v, next_number(src, expected));
  out = v->as_f64();
  return {};
}

namespace {
// From text, the decimal is rounded once, straight to float, which avoids rounding to double and
// then again to float. A value source gives no text and takes the fallback, as do texts that
// from_chars rejects.
float to_f32(const Source& src, const Value& v) {
  // Round the written decimal once, straight to float; without the text (or beyond float range)
  // fall back to converting the value.
  std::string_view raw = src.number_text();
  if (!raw.empty()) {
    float f = 0;
    auto res = std::from_chars(raw.data(), raw.data() + raw.size(), f);
    if (res.ec == std::errc() && res.ptr == raw.data() + raw.size()) return f;
  }
  switch (v.kind()) {
    case Kind::UInt: return static_cast<float>(v.as_u64());
    case Kind::NegInt: return static_cast<float>(v.as_i64());
    default: return static_cast<float>(v.as_f64());
  }
}
}  // namespace

Outcome read_f32(Source& src, float& out, std::string_view expected) {
  SELVARIN_TRY(const Value* v, next_number(src, expected));
  out = to_f32(src, *v);
  return {};
}

// Reads through a value source, so any error it returns has no position.
Result<std::vector<std::string>> read_string_list(const Value& v, NullWord null_word) {
  std::unique_ptr<Source> src = make_value_source(v, null_word);
  std::vector<std::string> out;
  SELVARIN_TRY_VOID(read_list(*src, out));
  return out;
}

}  // namespace selvarin::json
