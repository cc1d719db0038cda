// Value to compact JSON text.
//
// A document is written in two passes: the first adds up a bound on its length (exact for
// everything but escapes and doubles, which count their longest form), the output is sized once,
// and the second pass writes through a plain pointer, with no capacity check per token; the
// string is then cut to what was written. Strings are copied sixteen bytes at a time: each block
// is stored speculatively and the pointer advanced to the first byte that needs escaping (the
// bound guarantees room for the block, because every remaining source byte writes at least one
// byte). Doubles take their shortest round-trip digits from std::to_chars in scientific form; the
// digits are then laid out positionally or with an exponent by the reply rule.
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/internal/scan.h"

namespace selvarin::json {

namespace {

// The longest text of a double: sign, 17 digits, point, and "e-308" or the leading "0.0000".
constexpr std::size_t kMaxDoubleChars = 32;
constexpr std::size_t kMaxIntegerChars = 20;

// Extra bytes of an escaped byte: 1 for the two-character escapes, 5 for \u00XX.
constexpr std::size_t kMaxEscapeExtra = 5;

// Above this many bytes a string's escaped length is counted exactly, both in the plan and in the
// room made for it: making room for every byte escaped would cost a huge string six times its size.
constexpr std::size_t kCountEscapesAbove = 4096;

std::size_t escaped_size(std::string_view s);

// The length of a string without escapes, quoted: the size the output is planned with. Escapes
// are rare, so they are not counted ahead for short strings; the writer makes room for such a
// string's worst case before writing it instead.
std::size_t string_plan(std::string_view s) {
  return s.size() > kCountEscapesAbove ? escaped_size(s) : s.size() + 2;
}
// Room a string may need at most: every byte escaped as \u00XX, and the quotes; or, for a long
// string, exactly what it needs.
std::size_t string_worst(std::string_view s) {
  return s.size() > kCountEscapesAbove ? escaped_size(s) : (kMaxEscapeExtra + 1) * s.size() + 2;
}

std::size_t value_plan(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return 4;
    case Kind::Bool: return 5;
    case Kind::UInt:
    case Kind::NegInt: return kMaxIntegerChars;
    case Kind::Float: return kMaxDoubleChars;
    case Kind::String: return string_plan(v.as_string());
    case Kind::Array: {
      std::size_t n = 2 + v.as_array().size();
      for (const Value& e : v.as_array()) n += value_plan(e);
      return n;
    }
    case Kind::Object: {
      std::size_t n = 2 + 2 * v.as_object().size();
      for (const auto& [k, e] : v.as_object()) n += string_plan(k) + value_plan(e);
      return n;
    }
  }
  return 0;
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

// Writes `s` quoted and escaped at `p`, which has room for string_worst(s) bytes.
char* put_string(std::string_view s, char* p) {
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

// The output string and a write position inside it. The string is sized once by the plan; only a
// string with escapes past what the plan left may make it grow.
class Sink {
 public:
  Sink(std::string& out, std::size_t plan) : out_(out), start_(out.size()) {
    out_.resize(start_ + plan + kSlack);
    p_ = out_.data() + start_;
    end_ = out_.data() + out_.size();
  }
  // Makes sure `n` more bytes fit.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) {
      const auto used = static_cast<std::size_t>(p_ - out_.data());
      out_.resize(std::max(out_.size() * 2, used + n + kSlack));
      p_ = out_.data() + used;
      end_ = out_.data() + out_.size();
    }
    return p_;
  }
  char*& at() { return p_; }
  // Cuts the string to what was written.
  void finish() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

 private:
  static constexpr std::size_t kSlack = 64;
  std::string& out_;
  std::size_t start_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// Every write checks its room first (one comparison; the plan makes growth rare), so a string
// with escapes can never leave later values short of space.
void put_value(const Value& v, Sink& sink) {
  char*& p = sink.at();
  sink.room(kMaxDoubleChars);
  switch (v.kind()) {
    case Kind::Null: p = put_literal("null", 4, p); return;
    case Kind::Bool: p = v.as_bool() ? put_literal("true", 4, p) : put_literal("false", 5, p); return;
    case Kind::UInt: p = std::to_chars(p, p + kMaxIntegerChars, v.as_u64()).ptr; return;
    case Kind::NegInt: p = std::to_chars(p, p + kMaxIntegerChars, v.as_i64()).ptr; return;
    case Kind::Float: p = put_f64(v.as_f64(), p); return;
    case Kind::String: {
      const std::string& s = v.as_string();
      p = put_string(s, sink.room(string_worst(s)));
      return;
    }
    case Kind::Array: {
      *p++ = '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) {
          *sink.room(1) = ',';
          ++p;
        }
        first = false;
        put_value(e, sink);
      }
      *sink.room(1) = ']';
      ++p;
      return;
    }
    case Kind::Object: {
      *p++ = '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        sink.room(string_worst(k) + 2);
        if (!first) *p++ = ',';
        first = false;
        p = put_string(k, p);
        *p++ = ':';
        put_value(e, sink);
      }
      *sink.room(1) = '}';
      ++p;
      return;
    }
  }
}

}  // namespace

void write(const Value& v, std::string& out) {
  Sink sink(out, value_plan(v));
  put_value(v, sink);
  sink.finish();
}

std::string to_string(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}

void write_string(std::string_view s, std::string& out) {
  Sink sink(out, string_worst(s));
  sink.at() = put_string(s, sink.at());
  sink.finish();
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
  Sink sink(out, kMaxDoubleChars);
  sink.at() = put_f64(d, sink.at());
  sink.finish();
}

}  // namespace selvarin::json
