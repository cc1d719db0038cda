// JSON values and insertion-ordered objects.
//
// Small objects are searched linearly: comparing a handful of short keys is cheaper than hashing.
// Past kIndexThreshold members an open-addressing table of member positions is built; it stores
// positions, not pointers or views into the member vector, so it stays valid when that vector
// reallocates (short keys live inside their std::string and move with it).
#include "json/value.h"

#include "core/error.h"
#include "core/string_hash.h"

namespace selvarin::json {

namespace {
// An object gets its index when an append brings it past this many members, that is, at the 13th
// member; smaller objects are searched linearly.
constexpr std::size_t kIndexThreshold = 12;

// Keys come from outside, so the hash is seeded per process: see core/string_hash.h.
std::size_t hash_key(std::string_view k) { return static_cast<std::size_t>(string_hash(k)); }
}  // namespace

struct Object::Index {
  std::vector<std::uint32_t> slots;  // member position + 1; 0 marks an empty slot
  // The slot count minus one. Slot counts are powers of two (see rehash), so `hash & mask` is the
  // home slot of a key.
  std::size_t mask = 0;
};

Object::Object() = default;
// The index is copied deeply: its positions refer to member order, which the copied vector keeps,
// so the copy is valid for the new members.
Object::Object(const Object& other)
    : members_(other.members_), index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

void Object::reserve(std::size_t n) { members_.reserve(n); }

void Object::clear() {
  members_.clear();
  index_.reset();
}

// Returns the member's position, or size() when the key is absent. With an index, it probes
// linearly from the home slot until it finds the key or an empty slot. An empty slot always exists
// because the load is kept at most one half.
std::size_t Object::find_index(std::string_view key) const {
  const std::size_t n = members_.size();
  if (!index_) {
    for (std::size_t i = 0; i < n; ++i) {
      if (members_[i].first == key) return i;
    }
    return n;
  }
  std::size_t s = hash_key(key) & index_->mask;
  while (true) {
    std::uint32_t p = index_->slots[s];
    if (p == 0) return n;
    if (members_[p - 1].first == key) return p - 1;
    s = (s + 1) & index_->mask;
  }
}

// Counts the slots visited, including the last one (empty or matching). A key found at its home
// slot gives 1.
std::size_t Object::probe_length(std::string_view key) const {
  if (!index_) return 0;
  std::size_t visited = 1;
  for (std::size_t s = hash_key(key) & index_->mask;; s = (s + 1) & index_->mask, ++visited) {
    const std::uint32_t p = index_->slots[s];
    if (p == 0 || members_[p - 1].first == key) return visited;
  }
}

// Rebuilds every slot from the members in order. Capacity starts at 64 and doubles until it is at
// least four times the member count. For example, 13 members stay at 64 slots, while 17 members
// (68 > 64) get 128.
void Object::rehash() {
  Index& ix = *index_;
  std::size_t cap = 64;
  while (members_.size() * 4 > cap) cap *= 2;
  ix.slots.assign(cap, 0);
  ix.mask = cap - 1;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    std::size_t s = hash_key(members_[i].first) & ix.mask;
    while (ix.slots[s] != 0) s = (s + 1) & ix.mask;
    ix.slots[s] = static_cast<std::uint32_t>(i + 1);
  }
}

// Called after the member at `pos` is already in members_. When a rehash happens, it places that
// member too, which is why the code returns right after it. For example, the 33rd member in 64
// slots gives 66 > 64, so the table rehashes to 256 slots.
void Object::index_insert(std::size_t pos) {
  Index& ix = *index_;
  if (members_.size() * 2 > ix.slots.size()) {  // keep the load at most one half
    rehash();
    return;
  }
  std::size_t s = hash_key(members_[pos].first) & ix.mask;
  while (ix.slots[s] != 0) s = (s + 1) & ix.mask;
  ix.slots[s] = static_cast<std::uint32_t>(pos + 1);
}

// Only called while no index exists; the index is built once, when the count first exceeds
// kIndexThreshold.
void Object::maybe_build_index() {
  if (members_.size() <= kIndexThreshold) return;
  index_ = std::make_unique<Index>();
  rehash();
}

const Value* Object::find(std::string_view key) const {
  std::size_t i = find_index(key);
  return i < members_.size() ? &members_[i].second : nullptr;
}

Value* Object::find(std::string_view key) {
  std::size_t i = find_index(key);
  return i < members_.size() ? &members_[i].second : nullptr;
}

// The value is overwritten in place. The key and its position stay the same, so the index needs no
// change.
Value& Object::set(std::string key, Value v) {
  std::size_t i = find_index(key);
  if (i < members_.size()) {
    members_[i].second = std::move(v);
    return members_[i].second;
  }
  append(key, v);
  return members_.back().second;
}

void Object::push_unique(std::string key, Value v) {
  if constexpr (SELVARIN_CHECKED) {
    // The duplicate check runs only when SELVARIN_CHECKED is set.
    if (find_index(key) < members_.size()) throw InvariantError("json object: push_unique of an existing key `" + key + "`");
  }
  append(key, v);
}

// Both arguments are moved from; callers pass their own by-value parameters.
void Object::append(std::string& key, Value& v) {
  members_.emplace_back(std::move(key), std::move(v));
  if (index_) {
    // Slots store position + 1 as uint32, so the member count must stay below 0xFFFFFFFF.
    if (members_.size() >= 0xFFFFFFFFu) throw InvariantError("json object too large to index");
    index_insert(members_.size() - 1);
  } else {
    maybe_build_index();
  }
}

Value& Object::value_at(std::size_t i) { return members_.at(i).second; }

// Only members are compared, so member order matters and whether an index exists does not.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// set_signed stores any i >= 0 as UInt, so only a negative i gives NegInt.
Value Value::negative(std::int64_t i) noexcept {
  Value v;
  v.set_signed(i);
  return v;
}

bool Value::is_i64() const noexcept {
  if (kind() == Kind::NegInt) return true;
  // A UInt counts only up to 2^63 - 1; 2^63 does not.
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u <= 0x7FFFFFFFFFFFFFFFull;
  return false;
}

namespace {
// Being noreturn lets the as_* accessors end without a return statement.
[[noreturn]] void wrong_kind(const char* want) {
  throw InvariantError(std::string("json value is not ") + want);
}
}  // namespace

bool Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  wrong_kind("a boolean");
}

std::uint64_t Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  wrong_kind("an unsigned integer");
}

std::int64_t Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    // UInt values above i64 max fall through to the throw.
    if (*u <= 0x7FFFFFFFFFFFFFFFull) return static_cast<std::int64_t>(*u);
  }
  wrong_kind("a 64-bit signed integer");
}

double Value::as_f64() const {
  switch (kind()) {
    // Integers above 2^53 may round when converted to double.
    case Kind::UInt: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Kind::NegInt: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::Float: return std::get<double>(v_);
    default: wrong_kind("a number");
  }
}

const std::string& Value::as_string() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind("a string");
}
std::string& Value::as_string() {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind("a string");
}
const Array& Value::as_array() const {
  if (const auto* a = std::get_if<Array>(&v_)) return *a;
  wrong_kind("an array");
}
Array& Value::as_array() {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  wrong_kind("an array");
}
const Object& Value::as_object() const {
  if (const auto* o = std::get_if<Object>(&v_)) return *o;
  wrong_kind("an object");
}
Object& Value::as_object() {
  if (auto* o = std::get_if<Object>(&v_)) return *o;
  wrong_kind("an object");
}

const Value* Value::get(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace selvarin::json
