// Value to compact JSON text.
//
// A document is written in one pass through a plain pointer into a scratch buffer (see Scratch
// below), which grows by doubling; each value checks its room once. The items of a large container
// are written in runs on the pool and spliced in order (see put_items). Strings are copied sixteen
// bytes at a time: each block is stored speculatively and the pointer advanced to
// the first byte that needs escaping (a string is given room for its worst case first, so the
// block always fits). Doubles take their shortest round-trip digits from std::to_chars in
// scientific form; the digits are then laid out positionally or with an exponent by the reply rule.
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/parallel.h"
#include "json/internal/scan.h"

namespace selvarin::json {

namespace {

// The longest text of a double: sign, 17 digits, point, and "e-308" or the leading "0.0000".
constexpr std::size_t kMaxDoubleChars = 32;
constexpr std::size_t kMaxIntegerChars = 20;

// Extra bytes of an escaped byte: 1 for the two-character escapes, 5 for \u00XX.
constexpr std::size_t kMaxEscapeExtra = 5;

// Above this many bytes a string's escaped length is counted exactly for the room made for it:
// making room for every byte escaped would cost a huge string six times its size.
constexpr std::size_t kCountEscapesAbove = 4096;

std::size_t escaped_size(std::string_view s);

// Room a string may need at most: every byte escaped as \u00XX and the quotes (for a long string,
// exactly what it needs), and the slack of a whole block stored for the last bytes.
std::size_t string_worst(std::string_view s) {
  return (s.size() > kCountEscapesAbove ? escaped_size(s) : (kMaxEscapeExtra + 1) * s.size() + 2) + 16;
}

// The escape of one byte that needs one; returns the end of what it wrote.
inline char* put_escape(unsigned char c, char* p) {
  static constexpr char kHex[] = "0123456789abcdef";
  p[0] = '\\';
  switch (c) {
    case '"': p[1] = '"'; return p + 2;
    case '\\': p[1] = '\\'; return p + 2;
    case '\b': p[1] = 'b'; return p + 2;
    case '\f': p[1] = 'f'; return p + 2;
    case '\n': p[1] = 'n'; return p + 2;
    case '\r': p[1] = 'r'; return p + 2;
    case '\t': p[1] = 't'; return p + 2;
    default:
      p[1] = 'u';
      p[2] = '0';
      p[3] = '0';
      p[4] = kHex[c >> 4];
      p[5] = kHex[c & 15];
      return p + 6;
  }
}

inline bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The exact length of `s` quoted and escaped.
std::size_t escaped_size(std::string_view s) {
  std::size_t n = s.size() + 2;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!needs_escape(c)) continue;
    const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    n += short_escape ? 1 : kMaxEscapeExtra;
  }
  return n;
}

// Writes `s` quoted and escaped at `p`, which has room for string_worst(s) bytes. `readable` bytes
// from s.data() may be read (at least s.size()): for a std::string its whole buffer, capacity() + 1
// bytes with the terminator, so that its last block can be loaded straight from it.
char* put_string(std::string_view s, std::size_t readable, char* p) {
  *p++ = '"';
  const char* q = s.data();
  const char* e = q + s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Bytes below 0x20 are those below it in signed order once 0x80 is flipped (so that bytes
  // >= 0x80 land above).
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i limit = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  while (e - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(_mm_xor_si128(v, flip), limit));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      q += 16;
      p += 16;
      continue;
    }
    const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
    p = put_escape(static_cast<unsigned char>(q[k]), p + k);
    q += k + 1;
  }
  // The last bytes (most strings are shorter than a block) are taken as one block too: loaded
  // from the string's own buffer when it extends far enough (the bytes past the end are ignored),
  // else from a local copy. A block with an escape falls through to the byte loop.
  if (q != e) {
    const auto n = static_cast<std::size_t>(e - q);
    char block[16];
    const char* from = q;
    if (readable - static_cast<std::size_t>(q - s.data()) < 16) {
      std::memcpy(block, q, n);
      from = block;
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(_mm_xor_si128(v, flip), limit));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)) & ((1u << n) - 1);
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      p += n;
      q = e;
    }
  }
#endif
  while (q != e) {
    const auto c = static_cast<unsigned char>(*q++);
    if (needs_escape(c)) {
      p = put_escape(c, p);
    } else {
      *p++ = static_cast<char>(c);
    }
  }
  *p++ = '"';
  return p;
}

char* put_f64(double d, char* out);

inline char* put_literal(const char* text, std::size_t n, char* p) {
  std::memcpy(p, text, n);
  return p + n;
}

// The text is written in one pass into a scratch buffer lent to the write (see Shelf), then
// appended to the caller's string in one copy. The scratch is raw memory (never zero-filled) that
// grows by doubling and goes back on the shelf for a later write, so a reply pays neither a sizing
// pass, nor a zero fill, nor, once a reply that large has been written, the first touch of fresh
// pages. Buffers above kKeepLimit are released after the call.
class Scratch {
 public:
  Scratch() = default;
  Scratch(Scratch&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), cap_(std::exchange(other.cap_, 0)) {}
  Scratch& operator=(Scratch&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      cap_ = std::exchange(other.cap_, 0);
    }
    return *this;
  }
  ~Scratch() { release(); }

  char* data() const { return data_; }
  std::size_t capacity() const { return cap_; }

  // Grows to at least `n` bytes, keeping the first `used`. realloc moves a large block by
  // remapping its pages, without copying or touching them again.
  void grow(std::size_t n) {
    std::size_t cap = std::max<std::size_t>(cap_ * 2, kMinCapacity);
    while (cap < n) cap *= 2;
    void* fresh = std::realloc(data_, cap);
    if (fresh == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(fresh);
    cap_ = cap;
  }

  // Drops a buffer too large to keep between calls.
  void trim() {
    if (cap_ > kKeepLimit) release();
  }

 private:
  static constexpr std::size_t kMinCapacity = 4096;
  static constexpr std::size_t kKeepLimit = std::size_t{64} << 20;

  void release() {
    std::free(data_);
    data_ = nullptr;
    cap_ = 0;
  }

  char* data_ = nullptr;
  std::size_t cap_ = 0;
};

// A text written elsewhere (on the pool) that goes in at a position of a sink's own buffer.
struct Piece {
  std::size_t at;  // the sink's own bytes before it
  Scratch text;
  std::size_t size;
};

// A write position in a scratch buffer; `room` grows it when `n` more bytes do not fit. Pieces
// written in parallel are kept aside and put in their places by `finish`, which copies everything
// to the caller's string in one pass. Only a sink that may `split` spreads a large container
// over the pool; the sinks of the pieces write theirs in line.
class Sink {
 public:
  Sink(Scratch& scratch, bool split)
      : scratch_(scratch), p_(scratch.data()), end_(scratch.data() + scratch.capacity()), split_(split) {}
  // Makes sure `n` more bytes fit.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]] {
      const auto used = own_size();
      scratch_.grow(used + n);
      p_ = scratch_.data() + used;
      end_ = scratch_.data() + scratch_.capacity();
    }
    return p_;
  }
  char*& at() { return p_; }
  bool may_split() const { return split_; }
  // Bytes written so far, pieces included.
  std::size_t written() const { return own_size() + pieces_size_; }
  // Puts the first `size` bytes of `text` at the current position.
  void splice(Scratch text, std::size_t size) {
    pieces_.push_back({own_size(), std::move(text), size});
    pieces_size_ += size;
  }
  // Appends what was written to `out`.
  void finish(std::string& out) {
    const char* own = scratch_.data();
    if (pieces_.empty()) {
      if (own != nullptr) out.append(own, own_size());
      return;
    }
    out.reserve(out.size() + written());
    std::size_t from = 0;
    for (const Piece& piece : pieces_) {
      out.append(own + from, piece.at - from);
      out.append(piece.text.data(), piece.size);
      from = piece.at;
    }
    out.append(own + from, own_size() - from);
  }

 private:
  std::size_t own_size() const { return static_cast<std::size_t>(p_ - scratch_.data()); }

  Scratch& scratch_;
  char* p_ = nullptr;
  char* end_ = nullptr;
  bool split_;
  std::vector<Piece> pieces_;
  std::size_t pieces_size_ = 0;
};

// Kept scratch buffers, lent to one write at a time and put back after it, so a buffer grown by a
// large reply serves the next one on any thread. (Not thread-local: the C runtime allocates a
// thread's thread-local storage at its first use and ends the process when it cannot.) Its lock is
// a leaf of the process's order (engine.h): a write may hold any engine lock, and inside it a
// buffer only changes hands (nothing is taken, allocated or freed). Only the interpreter lock comes
// after it in that order, and it is never taken with this lock held.
class Shelf {
 public:
  Scratch take() noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    return n_ > 0 ? std::move(kept_[--n_]) : Scratch();
  }
  void put(Scratch scratch) noexcept {
    scratch.trim();
    if (scratch.capacity() == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (n_ < kSlots) kept_[n_++] = std::move(scratch);
  }

 private:
  static constexpr std::size_t kSlots = 8;
  std::mutex mu_;  // guards kept_ and n_
  Scratch kept_[kSlots];
  std::size_t n_ = 0;
};

// A scratch buffer for the length of one write.
class Lease {
 public:
  Lease() noexcept : scratch_(shelf().take()) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { shelf().put(std::move(scratch_)); }
  Scratch& scratch() noexcept { return scratch_; }

 private:
  // Never destroyed: writes may still run while static objects are torn down at exit.
  static Shelf& shelf() noexcept {
    static Shelf* const shelf = new Shelf;
    return *shelf;
  }
  Scratch scratch_;
};

// The tree is read in order, but each string's text and each container's elements sit wherever
// they were allocated: the loops ask for those of the element a few places ahead, so that they
// are in cache by the time the element is written.
constexpr std::size_t kPrefetchAhead = 4;

inline void prefetch_value(const Value& v) {
  if (const std::string* s = v.if_string()) {
    __builtin_prefetch(s->data());
  } else if (const Object* o = v.if_object()) {
    if (!o->empty()) __builtin_prefetch(&(*o)[0]);
  } else if (const Array* a = v.if_array()) {
    if (!a->empty()) __builtin_prefetch(a->data());
  }
}

void put_value(const Value& v, Sink& sink);

// A container's items are written in line; in a large text they are spread over the pool. The
// first kSampleItems are written in line and measured; when the rest promises at least
// kSplitBytes, it is cut into runs of about kPieceBytes, each written by the pool into a buffer of
// its own, and the runs are spliced in order, so the text is the same byte for byte. A sink that
// splits runs the pool for the outermost large containers only.
constexpr std::size_t kSampleItems = 32;
constexpr std::size_t kSplitBytes = std::size_t{1} << 20;
constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

// Without worker threads the pieces would only add allocations.
inline bool pool_has_workers() {
  parallel::start_pool();
  return parallel::started_workers() > 0;
}

// `item(i, sink)` writes item i, with the comma before it unless it is the first.
template <class Item>
void put_items(std::size_t n, Sink& sink, const Item& item) {
  std::size_t i = 0;
  if (sink.may_split() && n > 2 * kSampleItems) {
    const std::size_t before = sink.written();
    for (; i < kSampleItems; ++i) item(i, sink);
    const double per_item = std::max(1.0, static_cast<double>(sink.written() - before) / kSampleItems);
    if (per_item * static_cast<double>(n - i) >= static_cast<double>(kSplitBytes) && pool_has_workers()) {
      const auto run = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(kPieceBytes) / per_item));
      const std::size_t runs = (n - i + run - 1) / run;
      const std::size_t first = i;
      std::vector<Piece> pieces(runs);
      parallel::parallel_for(runs, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          Scratch text;
          text.grow(static_cast<std::size_t>(per_item * static_cast<double>(run) * 1.25));
          Sink to(text, /*split=*/false);
          const std::size_t last = std::min(n, first + (r + 1) * run);
          for (std::size_t j = first + r * run; j < last; ++j) item(j, to);
          pieces[r].size = to.written();
          pieces[r].text = std::move(text);
        }
      });
      for (Piece& piece : pieces) sink.splice(std::move(piece.text), piece.size);
      return;
    }
  }
  for (; i < n; ++i) item(i, sink);
}

// Every write checks its room first (one comparison; doubling makes growth rare), so a string
// with escapes can never leave later values short of space. The kind is switched on once, so the
// inline unchecked accessors read the alternative.
void put_value(const Value& v, Sink& sink) {
  char*& p = sink.at();
  sink.room(kMaxDoubleChars);
  switch (v.kind()) {
    case Kind::Null: p = put_literal("null", 4, p); return;
    case Kind::Bool: p = *v.if_bool() ? put_literal("true", 4, p) : put_literal("false", 5, p); return;
    case Kind::UInt: p = std::to_chars(p, p + kMaxIntegerChars, v.as_u64()).ptr; return;
    case Kind::NegInt: p = std::to_chars(p, p + kMaxIntegerChars, v.as_i64()).ptr; return;
    case Kind::Float: p = put_f64(v.as_f64(), p); return;
    case Kind::String: {
      const std::string& s = *v.if_string();
      p = put_string(s, s.capacity() + 1, sink.room(string_worst(s)));
      return;
    }
    case Kind::Array: {
      *p++ = '[';
      const Array& a = *v.if_array();
      put_items(a.size(), sink, [&a](std::size_t i, Sink& to) {
        if (i + kPrefetchAhead < a.size()) prefetch_value(a[i + kPrefetchAhead]);
        if (i != 0) {
          *to.room(1) = ',';
          ++to.at();
        }
        put_value(a[i], to);
      });
      *sink.room(1) = ']';
      ++p;
      return;
    }
    case Kind::Object: {
      *p++ = '{';
      const Object& o = *v.if_object();
      put_items(o.size(), sink, [&o](std::size_t i, Sink& to) {
        if (i + kPrefetchAhead < o.size()) prefetch_value(o[i + kPrefetchAhead].second);
        const auto& [k, e] = o[i];
        char*& q = to.at();
        to.room(string_worst(k) + 2);
        if (i != 0) *q++ = ',';
        q = put_string(k, k.capacity() + 1, q);
        *q++ = ':';
        put_value(e, to);
      });
      *sink.room(1) = '}';
      ++p;
      return;
    }
  }
}

}  // namespace

void write(const Value& v, std::string& out) {
  Lease lease;
  Sink sink(lease.scratch(), /*split=*/true);
  put_value(v, sink);
  sink.finish(out);
}

std::string to_string(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}

void write_string(std::string_view s, std::string& out) {
  // A short string (keys, labels, most values) is escaped through a buffer on the stack: no
  // scratch buffer to borrow, so no lock to take.
  constexpr std::size_t kOnStack = 64;
  if (s.size() <= kOnStack) {
    char buf[(kMaxEscapeExtra + 1) * kOnStack + 2 + 16];
    const char* end = put_string(s, s.size(), buf);
    out.append(buf, static_cast<std::size_t>(end - buf));
    return;
  }
  Lease lease;
  Sink sink(lease.scratch(), /*split=*/false);
  sink.at() = put_string(s, s.size(), sink.room(string_worst(s)));
  sink.finish(out);
}

void write_u64(std::uint64_t u, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_i64(std::int64_t i, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

namespace {

char* put_f64(double d, char* out) {
  if (!std::isfinite(d)) return put_literal("null", 4, out);
  if (d == 0) return std::signbit(d) ? put_literal("-0.0", 4, out) : put_literal("0.0", 3, out);
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // buf holds [-]D[.DDD]e(+|-)XX
  const char* p = buf;
  const char* end = r.ptr;
  char digits[24];
  int nd = 0;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  while (p != end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  if (p != end) {
    ++p;  // 'e'
    bool eneg = *p == '-';
    ++p;
    while (p != end) exp = exp * 10 + (*p++ - '0');
    if (eneg) exp = -exp;
  }
  char* o = out;
  int n = 0;
  if (neg) o[n++] = '-';
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      for (int i = 0; i <= exp; ++i) o[n++] = i < nd ? digits[i] : '0';
      o[n++] = '.';
      if (nd > exp + 1) {
        for (int i = exp + 1; i < nd; ++i) o[n++] = digits[i];
      } else {
        o[n++] = '0';
      }
    } else {
      o[n++] = '0';
      o[n++] = '.';
      for (int i = 0; i < -exp - 1; ++i) o[n++] = '0';
      for (int i = 0; i < nd; ++i) o[n++] = digits[i];
    }
  } else {
    o[n++] = digits[0];
    if (nd > 1) {
      o[n++] = '.';
      for (int i = 1; i < nd; ++i) o[n++] = digits[i];
    }
    o[n++] = 'e';
    o[n++] = exp < 0 ? '-' : '+';
    auto er = std::to_chars(o + n, o + kMaxDoubleChars, exp < 0 ? -exp : exp);
    n = static_cast<int>(er.ptr - o);
  }
  return o + n;
}

}  // namespace

void write_f64(double d, std::string& out) {
  char buf[kMaxDoubleChars];
  out.append(buf, static_cast<std::size_t>(put_f64(d, buf) - buf));
}

}  // namespace selvarin::json
