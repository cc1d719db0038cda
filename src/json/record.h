// The record reader: one declarative mechanism that reads every configuration and option record.
//
// A record is declared once as a `Record<T>`: its name (for "struct Name" in type errors) and its
// fields in declaration order, each with a name, a reader and whether it is required. The record is
// then read in the named form (a JSON object: members by exact name, unknown members skipped, a
// member named twice → "duplicate field `x`", a required member missing → "missing field `x`") or
// the positional form (a JSON array: elements bind to fields in order; fewer elements leave the
// trailing fields at their defaults unless one is required → "invalid length n, expected ...";
// more elements → "trailing characters" from text, "invalid length n, expected fewer elements in
// array" from a value). Any other JSON value → "invalid type: {found}, expected struct Name".
//
// Values come from a `Source`: either JSON text, read as a stream with positions (errors end with
// " at line L column C"; repeated members are seen; skipped members must still be well-formed and
// count towards the nesting limit; only JSON white space may follow the value), or an already
// parsed `Value` (no positions; the parser has already merged repeated keys). Field readers are
// written once over `Source` and work for both.
//
// Found values are described as "null" or "unit value" (chosen per read with `NullWord`),
// "boolean `true`", "integer `5`", "integer `-1`", "floating point `2.0`", "string \"a\"",
// "sequence" and "map"; a string, like an unknown variant's name, is quoted by at most its first
// 256 bytes (core/quote.h).
//
// Thread safety: a Record is built once (typically as a function-local static) and then only read,
// so any number of threads may read with it at once; a Source belongs to one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"

namespace selvarin::json {

// How a found null is described in type errors.
enum class NullWord : std::uint8_t { Null, UnitValue };

using Outcome = selvarin::Expected<void, Error>;

// The found-part of a type or value error for `v` ("integer `5`", "map", ...).
std::string describe(const Value& v, NullWord null_word);
// What kind of value `v` is, in words for messages: "null", "a boolean", "a number", "a string",
// "an array" or "an object".
const char* kind_words(const Value& v) noexcept;
// Appends `value` in double quotes with quotes, backslashes and control characters (C0, DEL, C1)
// backslash-escaped: the form in which messages quote a text they received. A long value is cut
// to its quoted part and marked after the closing quote (core/quote.h).
void append_debug_quoted(std::string_view value, std::string& out);
// "`a` or `b`" for two names, "one of `a`, `b`, `c`" for more, "`a`" for one.
std::string one_of(std::span<const std::string_view> names);

class Source {
 public:
  enum class Next : std::uint8_t { Null, Bool, Number, String, Array, Object };

  explicit Source(NullWord null_word) : null_word_(null_word) {}
  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The kind of the next value, not consumed. From text, a byte that starts no value fails with
  // the reader's syntax message.
  virtual Result<Next> peek() = 0;
  // Consumes the next value, which must be a scalar (null, boolean, number or string). The pointer
  // stays valid until the next call on this source.
  virtual Result<const Value*> scalar() = 0;
  // The text of the number that `scalar()` just consumed; empty when the source is a Value.
  virtual std::string_view number_text() const { return {}; }
  // Consumes the next value of any kind (from text it must be well-formed).
  virtual Outcome skip() = 0;

  // Arrays: begin_array() consumes the opening bracket (another kind of value fails with the
  // type mismatch for "a sequence"); next_element() is true while an element
  // follows and false once the closing bracket was consumed; end_array() closes an array whose
  // reader wants no further element.
  virtual Outcome begin_array() = 0;
  virtual Result<bool> next_element() = 0;
  virtual Outcome end_array() = 0;
  // Objects: begin_object() consumes the opening brace ("a map" otherwise); next_key() yields the next member's name
  // (the member's value is next) or false once the closing brace was consumed.
  virtual Outcome begin_object() = 0;
  virtual Result<bool> next_key(std::string& key) = 0;

  // A unit variant: the string form "name" or the one-member object form {"name": null}.
  // Returns the index of the name in `names`.
  virtual Result<std::size_t> unit_variant(std::span<const std::string_view> names) = 0;

  // An error positioned where the reader stands (text) or without a position (value).
  virtual Error error(std::string message) const = 0;
  // An error about the next, not yet consumed value (positioned on its first byte).
  virtual Error error_at_next(std::string message) const = 0;

  // Ends a whole-document read: a text source refuses anything but white space after the value
  // ("trailing characters"); a value source has nothing left to check.
  virtual Outcome finish() { return {}; }

  // "invalid type: {found}, expected {expected}" for the next value; a scalar is consumed to be
  // described. A syntax error met while consuming it is returned instead.
  Error type_mismatch(std::string_view expected);
  Error invalid_type(const Value& found, std::string_view expected) const;
  Error invalid_value(const Value& found, std::string_view expected) const;
  Error invalid_length(std::size_t n, std::string_view expected) const;

 private:
  NullWord null_word_;
};

// ---- field readers, written once over Source ----

Outcome read_bool(Source& src, bool& out);                                   // "a boolean"
Outcome read_string(Source& src, std::string& out);                          // "a string"
// A non-negative integer up to `max`; negative or above `max` → invalid value "integer `n`";
// fraction, exponent or beyond u64 → invalid type "floating point `x`".
Outcome read_unsigned(Source& src, std::uint64_t& out, std::uint64_t max = UINT64_MAX,
                      std::string_view expected = "usize");
Outcome read_signed(Source& src, std::int64_t& out, std::int64_t min, std::int64_t max,
                    std::string_view expected);
Outcome read_f64(Source& src, double& out, std::string_view expected = "f64");  // any number
// Any number, rounded once to the nearest float (values beyond float range become infinite).
Outcome read_f32(Source& src, float& out, std::string_view expected = "f32");

// ---- records ----

template <class T>
struct Field {
  std::string_view name;
  std::function<Outcome(Source&, T&)> read;
  bool required = false;
};

template <class T>
class Record {
 public:
  // `name` gives "struct {name}" in type errors; the length error of a positional array that lacks
  // a required field expects "struct {name} with N elements" (N the field count, "element" for 1).
  Record(std::string_view name, std::vector<Field<T>> fields)
      : expecting_("struct " + std::string(name)),
        positional_expected_(expecting_ + " with " + std::to_string(fields.size()) +
                             (fields.size() == 1 ? " element" : " elements")),
        fields_(std::move(fields)) {}

  const std::string& expecting() const { return expecting_; }
  const std::string& positional_expected() const { return positional_expected_; }
  const std::vector<Field<T>>& fields() const { return fields_; }
  // The position of the field named `name`, or nullopt for a name the record does not know.
  std::optional<std::size_t> field_index(std::string_view name) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == name) return i;
    }
    return std::nullopt;
  }

 private:
  std::string expecting_;
  std::string positional_expected_;
  std::vector<Field<T>> fields_;
};

// Reads the next value of `src` into `out` (which holds the defaults) by the rules of `rec`.
template <class T>
Outcome read_record(Source& src, T& out, const Record<T>& rec);

// Reads a whole JSON text as one record (only JSON white space may follow it).
template <class T>
Result<T> read_text(std::string_view text, const Record<T>& rec, NullWord null_word);
// Reads an already parsed value as one record.
template <class T>
Result<T> read_value(const Value& v, const Record<T>& rec, NullWord null_word);

// ---- declaring fields ----

// A record type R that declares `static const Record<R>& record();` is read as a nested record.
template <class R>
concept HasRecord = requires { { R::record() } -> std::same_as<const Record<R>&>; };

// A unit-variant enum E: specialise `EnumNames<E>` with `static std::span<const std::string_view>
// names()` listing the variant names in the order of the enum values 0, 1, ...
template <class E>
struct EnumNames;

template <class E>
concept HasEnumNames = std::is_enum_v<E> && requires { EnumNames<E>::names(); };

// Reads a value into a member by the member's type: bool, std::string, std::uint64_t ("usize"),
// std::uint32_t, std::int64_t, double, float, std::optional of any of these (null: absent), a
// record type, an enum with EnumNames, std::vector<E> ("a sequence") and std::map<std::string, E>
// ("a map"; a repeated key keeps its last value).
template <class M>
Outcome read_member(Source& src, M& out);

template <class M>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};
template <class M>
struct IsStringMap : std::false_type {};
template <class E>
struct IsStringMap<std::map<std::string, E>> : std::true_type {};

// A JSON array whose elements are read by read_member.
template <class E>
Outcome read_list(Source& src, std::vector<E>& out) {
  SELVARIN_TRY(const Source::Next k, src.peek());
  if (k != Source::Next::Array) return Unexpected{src.type_mismatch("a sequence")};
  SELVARIN_TRY_VOID(src.begin_array());
  std::vector<E> list;
  for (;;) {
    SELVARIN_TRY(const bool more, src.next_element());
    if (!more) break;
    list.emplace_back();
    SELVARIN_TRY_VOID(read_member(src, list.back()));
  }
  out = std::move(list);
  return {};
}

// A JSON object whose member values are read by read_member.
template <class E>
Outcome read_map(Source& src, std::map<std::string, E>& out) {
  SELVARIN_TRY(const Source::Next k, src.peek());
  if (k != Source::Next::Object) return Unexpected{src.type_mismatch("a map")};
  SELVARIN_TRY_VOID(src.begin_object());
  std::map<std::string, E> map;
  std::string key;
  for (;;) {
    SELVARIN_TRY(const bool more, src.next_key(key));
    if (!more) break;
    E value{};
    SELVARIN_TRY_VOID(read_member(src, value));
    map.insert_or_assign(key, std::move(value));
  }
  out = std::move(map);
  return {};
}

// A field of record T bound to a member pointer; the reader follows the member's type.
template <class T, class M>
Field<T> field(std::string_view name, M T::*member, bool required = false) {
  return Field<T>{name, [member](Source& src, T& rec) { return read_member(src, rec.*member); }, required};
}

// A field with its own reader (the escape hatch).
template <class T, class F>
Field<T> custom_field(std::string_view name, F&& reader, bool required = false) {
  return Field<T>{name, std::function<Outcome(Source&, T&)>(std::forward<F>(reader)), required};
}

// ---- the list-of-strings helper ----

// Reads `v` as an array of strings: "invalid type: {found}, expected a sequence" for another
// kind, "invalid type: {found}, expected a string" for an element that is no string.
Result<std::vector<std::string>> read_string_list(const Value& v, NullWord null_word);

// ---- sources ----

// Builds a text source over `text`; the text must outlive the source.
std::unique_ptr<Source> make_text_source(std::string_view text, NullWord null_word);
// Builds a value source over `v`; the value must outlive the source.
std::unique_ptr<Source> make_value_source(const Value& v, NullWord null_word);

// ================= implementation =================

template <class M>
Outcome read_member(Source& src, M& out) {
  if constexpr (std::is_same_v<M, bool>) {
    return read_bool(src, out);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return read_string(src, out);
  } else if constexpr (std::is_same_v<M, std::uint64_t> || std::is_same_v<M, unsigned long> ||
                       std::is_same_v<M, unsigned long long>) {
    std::uint64_t v = 0;
    Outcome r = read_unsigned(src, v);
    if (r) out = static_cast<M>(v);
    return r;
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    std::uint64_t v = 0;
    Outcome r = read_unsigned(src, v, UINT32_MAX, "u32");
    if (r) out = static_cast<M>(v);
    return r;
  } else if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, long long>) {
    std::int64_t v = 0;
    Outcome r = read_signed(src, v, INT64_MIN, INT64_MAX, "i64");
    if (r) out = static_cast<M>(v);
    return r;
  } else if constexpr (std::is_same_v<M, double>) {
    return read_f64(src, out);
  } else if constexpr (std::is_same_v<M, float>) {
    return read_f32(src, out);
  } else if constexpr (IsVector<M>::value) {
    return read_list(src, out);
  } else if constexpr (IsStringMap<M>::value) {
    return read_map(src, out);
  } else if constexpr (HasRecord<M>) {
    return read_record(src, out, M::record());
  } else if constexpr (HasEnumNames<M>) {
    auto names = EnumNames<M>::names();
    SELVARIN_TRY(const std::size_t i, src.unit_variant(names));
    out = static_cast<M>(i);
    return {};
  } else {
    // std::optional of any member type above: null means absent.
    using Inner = typename M::value_type;
    static_assert(std::is_same_v<M, std::optional<Inner>>, "no reader for this member type");
    SELVARIN_TRY(const Source::Next k, src.peek());
    if (k == Source::Next::Null) {
      SELVARIN_TRY_VOID(src.scalar());
      out.reset();
      return {};
    }
    Inner inner{};
    SELVARIN_TRY_VOID(read_member(src, inner));
    out = std::move(inner);
    return {};
  }
}

template <class T>
Outcome read_record(Source& src, T& out, const Record<T>& rec) {
  SELVARIN_TRY(const Source::Next kind, src.peek());
  const auto& fields = rec.fields();
  const std::size_t n = fields.size();
  if (kind == Source::Next::Object) {
    SELVARIN_TRY_VOID(src.begin_object());
    std::vector<bool> seen(n, false);
    std::string key;
    for (;;) {
      SELVARIN_TRY(const bool more, src.next_key(key));
      if (!more) break;
      std::optional<std::size_t> i = rec.field_index(key);
      if (!i) {
        SELVARIN_TRY_VOID(src.skip());
        continue;
      }
      if (seen[*i]) return Unexpected{src.error("duplicate field `" + key + "`")};
      seen[*i] = true;
      SELVARIN_TRY_VOID(fields[*i].read(src, out));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (fields[i].required && !seen[i]) {
        return Unexpected{src.error("missing field `" + std::string(fields[i].name) + "`")};
      }
    }
    return {};
  }
  if (kind == Source::Next::Array) {
    SELVARIN_TRY_VOID(src.begin_array());
    std::size_t i = 0;
    for (; i < n; ++i) {
      SELVARIN_TRY(const bool more, src.next_element());
      if (!more) break;
      SELVARIN_TRY_VOID(fields[i].read(src, out));
    }
    if (i == n) return src.end_array();
    for (std::size_t j = i; j < n; ++j) {
      if (fields[j].required) return Unexpected{src.invalid_length(i, rec.positional_expected())};
    }
    return {};
  }
  return Unexpected{src.type_mismatch(rec.expecting())};
}

template <class T>
Result<T> read_text(std::string_view text, const Record<T>& rec, NullWord null_word) {
  std::unique_ptr<Source> src = make_text_source(text, null_word);
  T out{};
  SELVARIN_TRY_VOID(read_record(*src, out, rec));
  SELVARIN_TRY_VOID(src->finish());
  return out;
}

template <class T>
Result<T> read_value(const Value& v, const Record<T>& rec, NullWord null_word) {
  std::unique_ptr<Source> src = make_value_source(v, null_word);
  T out{};
  SELVARIN_TRY_VOID(read_record(*src, out, rec));
  return out;
}

}  // namespace selvarin::json
