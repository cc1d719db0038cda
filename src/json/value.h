// JSON values: null, boolean, unsigned and negative 64-bit integers, doubles, strings, arrays and
// insertion-ordered objects.
//
// A number written with digits only that fits in u64 is `Kind::UInt`; a negative integer that fits
// in i64 is `Kind::NegInt`; every other number (fraction, exponent, out of integer range, "-0") is
// `Kind::Float`. Objects keep their members in insertion order with unique keys; once an object
// grows past a few members it keeps a hash index, so lookups are not linear.
//
// Accessors `as_*` require the matching kind (checked with an InvariantError); `if_*` and `get`
// return nullptr on a different kind.
//
// Thread safety: a Value is a plain value; concurrent reads are safe, writes need external locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace selvarin::json {

enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

class Value;
using Array = std::vector<Value>;

class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;

  Object();
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  // Defined after Value: a member needs Value complete (clang instantiates eagerly).
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void reserve(std::size_t n);
  void clear();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // An existing key keeps its first position and takes the new value; a new key is appended.
  Value& set(std::string key, Value v);
  // The caller guarantees that `key` is not yet a member (the fast path for writers).
  void push_unique(std::string key, Value v);

  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const Member& operator[](std::size_t i) const;
  // Mutable access to the i-th member's value (the key stays fixed so the index stays valid).
  Value& value_at(std::size_t i);

  friend bool operator==(const Object& a, const Object& b);  // same members in the same order

  // The index slots a lookup of `key` visits (0 while the object has no index): lets tests check
  // that no choice of keys makes lookups walk long runs of the table.
  std::size_t probe_length(std::string_view key) const;

 private:
  struct Index;
  std::size_t find_index(std::string_view key) const;
  // Moves a new member in (its key known to be absent) and keeps the index.
  void append(std::string& key, Value& v);
  void index_insert(std::size_t pos);
  void rehash();
  void maybe_build_index();

  std::vector<Member> members_;
  std::unique_ptr<Index> index_;  // built once the object grows past a few members
};

class Value {
 public:
  Value() noexcept : v_(std::monostate{}) {}
  Value(std::nullptr_t) noexcept : v_(std::monostate{}) {}
  Value(bool b) noexcept : v_(b) {}
  Value(int i) noexcept { set_signed(i); }
  Value(long i) noexcept { set_signed(i); }
  Value(long long i) noexcept { set_signed(i); }
  Value(unsigned u) noexcept : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) noexcept : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) noexcept : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) noexcept : v_(d) {}
  Value(float f) noexcept : v_(static_cast<double>(f)) {}  // widened exactly
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  // An integer value from its kind: NegInt requires i < 0.
  static Value negative(std::int64_t i) noexcept;

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept {
    Kind k = kind();
    return k == Kind::UInt || k == Kind::NegInt || k == Kind::Float;
  }
  bool is_u64() const noexcept { return kind() == Kind::UInt; }
  bool is_i64() const noexcept;  // UInt up to i64 max, or NegInt
  bool is_integer() const noexcept { return kind() == Kind::UInt || kind() == Kind::NegInt; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  bool as_bool() const;
  std::uint64_t as_u64() const;  // Kind::UInt
  std::int64_t as_i64() const;   // Kind::NegInt, or a UInt that fits in i64
  double as_f64() const;         // any number
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&v_); }
  std::string* if_string() noexcept { return std::get_if<std::string>(&v_); }
  Array* if_array() noexcept { return std::get_if<Array>(&v_); }
  Object* if_object() noexcept { return std::get_if<Object>(&v_); }

  // The member `key` of an object; nullptr when this is not an object or has no such member.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key) { return const_cast<Value*>(std::as_const(*this).get(key)); }

  // Numbers compare by kind and value (UInt 1 differs from Float 1.0); objects by members in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Alternatives in the order of `Kind`; NegInt is stored as int64_t.
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                               Array, Object>;
  template <class I>
  void set_signed(I i) noexcept {
    if (i < 0) {
      v_.template emplace<std::int64_t>(static_cast<std::int64_t>(i));
    } else {
      v_.template emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
    }
  }
  Storage v_;
};

inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline const Object::Member& Object::operator[](std::size_t i) const { return members_[i]; }

}  // namespace selvarin::json
