// JSON text to Value.
//
// A recursive-descent parser over a raw byte pointer; recursion is bounded by the nesting limit
// (127 levels), so untrusted input cannot exhaust the stack. Strings are copied in runs: a
// word-at-a-time scan finds the next quote, backslash, control byte or non-ASCII byte, so plain
// ASCII text costs one scan and one append; non-ASCII bytes are validated as UTF-8 sequences in
// place. Integers are accumulated while their digits are scanned; every number that is not an
// integer in u64/i64 range is converted by std::from_chars, which rounds correctly. The position of
// an error is computed only when one occurs.
#include "json/reader.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "core/utf8.h"
#include "json/internal/parser.h"
#include "json/internal/scan.h"

namespace selvarin::json {

std::string Error::display() const {
  if (line == 0) return message;
  std::string s = message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

void position_of(std::string_view text, std::size_t pos, std::uint32_t& line, std::uint32_t& column) {
  if (pos > text.size()) pos = text.size();
  std::size_t ln = 1;
  std::size_t line_start = 0;
  const char* base = text.data();
  const char* cur = base;
  const char* stop = base + pos;
  while (cur < stop) {
    const void* nl = std::memchr(cur, '\n', static_cast<std::size_t>(stop - cur));
    if (!nl) break;
    ++ln;
    cur = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(cur - base);
  }
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  line = static_cast<std::uint32_t>(ln < kMax ? ln : kMax);
  std::size_t col = pos - line_start;
  column = static_cast<std::uint32_t>(col < kMax ? col : kMax);
}

namespace internal {

namespace {

// First byte at or after `p` that is a quotation mark, a backslash, below 0x20 or above 0x7F.
inline const char* scan_plain(const char* p, const char* e) { return scan_string_run<true>(p, e); }

// Length of the valid UTF-8 sequence of a non-ASCII lead byte at `p`, or 0 when it is invalid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
inline std::size_t utf8_sequence(const char* p, const char* e) {
  const Utf8Char c = decode_utf8(std::string_view(p, static_cast<std::size_t>(e - p)), 0);
  return c.valid ? c.len : 0;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Room an object gets with its first member. Most objects of arguments hold two to four members
// (messages, question definitions), which then take one allocation instead of three; larger ones
// grow from there.
constexpr std::size_t kFirstMembers = 4;

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool Parser::fail_at(std::size_t pos, std::string message) {
  err_.message = std::move(message);
  position_of(text(), pos, err_.line, err_.column);
  return false;
}

bool Parser::parse_literal(std::string_view word) {
  ++p_;  // first byte already matched by the caller
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p_ == e_) return fail_eof("EOF while parsing a value");
    if (*p_ != word[i]) return fail_peek("expected ident");
    ++p_;
  }
  return true;
}

bool Parser::parse_hex4(std::uint32_t& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == e_) return fail_eof("EOF while parsing a string");
    int h = hex_value(static_cast<unsigned char>(*p_));
    if (h < 0) return fail_peek("invalid escape");
    cp = (cp << 4) | static_cast<std::uint32_t>(h);
    ++p_;
  }
  return true;
}

bool Parser::parse_escape(std::string& out) {
  if (p_ == e_) return fail_eof("EOF while parsing a string");
  char c = *p_++;
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here("invalid escape");
  }
  std::uint32_t cp;
  if (!parse_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed by an escaped trailing one.
    if (p_ == e_) return fail_eof("EOF while parsing a string");
    if (*p_ != '\\') return fail_peek("unexpected end of hex escape");
    ++p_;
    if (p_ == e_) return fail_eof("EOF while parsing a string");
    if (*p_ != 'u') return fail_peek("unexpected end of hex escape");
    ++p_;
    std::uint32_t lo;
    if (!parse_hex4(lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

bool Parser::parse_string_body(std::string& out) {
  const char* run = p_;
  for (;;) {
    p_ = scan_plain(p_, e_);
    if (p_ == e_) {
      out.append(run, static_cast<std::size_t>(p_ - run));
      return fail_eof("EOF while parsing a string");
    }
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(p_, e_);
      if (n == 0) return fail_peek("invalid unicode code point");
      p_ += n;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p_ - run));
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (!parse_escape(out)) return false;
      run = p_;
      continue;
    }
    ++p_;  // a control byte
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool Parser::parse_number(Value& out, std::string_view* raw) {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
    if (p_ == e_) return fail_eof("EOF while parsing a value");
  }
  std::uint64_t mag = 0;
  bool overflow = false;
  const char* int_begin = p_;
  if (*p_ == '0') {
    ++p_;
    if (p_ != e_ && is_digit(*p_)) return fail_peek("invalid number");
  } else if (is_digit(*p_)) {
    while (p_ != e_ && is_digit(*p_)) {
      std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      mag = mag * 10 + d;
      ++p_;
    }
  } else {
    return fail_peek("invalid number");
  }
  const char* int_end = p_;
  bool integral = true;
  std::int64_t exp10 = 0;
  if (p_ != e_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == e_) return fail_eof("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_peek("invalid number");
    while (p_ != e_ && is_digit(*p_)) ++p_;
  }
  const char* mant_end = p_;
  if (p_ != e_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ == e_) return fail_eof("EOF while parsing a value");
    bool eneg = false;
    if (*p_ == '+' || *p_ == '-') {
      eneg = *p_ == '-';
      ++p_;
      if (p_ == e_) return fail_eof("EOF while parsing a value");
    }
    if (!is_digit(*p_)) return fail_peek("invalid number");
    while (p_ != e_ && is_digit(*p_)) {
      if (exp10 < 1000000000) exp10 = exp10 * 10 + (*p_ - '0');
      ++p_;
    }
    if (eneg) exp10 = -exp10;
  }
  if (raw) *raw = std::string_view(start, static_cast<std::size_t>(p_ - start));

  if (integral && !overflow) {
    if (!neg) {
      out = Value(static_cast<unsigned long long>(mag));
      return true;
    }
    if (mag != 0 && mag <= 0x8000000000000000ull) {
      std::int64_t v = mag == 0x8000000000000000ull ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(mag);
      out = Value(static_cast<long long>(v));
      return true;
    }
    // "-0" falls through: negative zero is a float.
  }
  double d = 0;
  auto res = std::from_chars(start, p_, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal exponent of the first significant
    // digit; an underflow reads as zero, an overflow is an error.
    std::int64_t first_sig = 0;
    bool found = false;
    std::int64_t pos = 0;  // digit position relative to the decimal point (0 = units)
    std::int64_t int_len = int_end - int_begin;
    for (const char* q = int_begin; q < mant_end; ++q) {
      if (*q == '.') continue;
      if (*q != '0') {
        first_sig = int_len - 1 - pos;
        found = true;
        break;
      }
      ++pos;
    }
    if (found && first_sig + exp10 > 0) return fail_here("number out of range");
    d = neg ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != p_) {
    return fail_here("invalid number");
  }
  out = Value(d);
  return true;
}

bool Parser::parse_array(Value& out) {
  ++p_;  // '['
  if (!enter()) return false;
  Array arr;
  skip_ws();
  if (p_ == e_) return fail_eof("EOF while parsing a list");
  if (*p_ != ']') {
    for (;;) {
      arr.emplace_back();
      if (!parse_value(arr.back())) return false;
      skip_ws();
      if (p_ == e_) return fail_eof("EOF while parsing a list");
      char c = *p_;
      if (c == ',') {
        ++p_;
        skip_ws();
        if (p_ == e_) return fail_eof("EOF while parsing a value");
        if (*p_ == ']') return fail_peek("trailing comma");
        continue;
      }
      if (c == ']') break;
      return fail_peek("expected `,` or `]`");
    }
  }
  ++p_;  // ']'
  leave();
  out = Value(std::move(arr));
  return true;
}

bool Parser::parse_object(Value& out) {
  ++p_;  // '{'
  if (!enter()) return false;
  Object obj;
  skip_ws();
  if (p_ == e_) return fail_eof("EOF while parsing an object");
  if (*p_ != '}') {
    obj.reserve(kFirstMembers);
    if (*p_ != '"') return fail_peek("key must be a string");
    for (;;) {
      ++p_;  // opening quote of the key
      std::string key;
      if (!parse_string_body(key)) return false;
      skip_ws();
      if (p_ == e_) return fail_eof("EOF while parsing an object");
      if (*p_ != ':') return fail_peek("expected `:`");
      ++p_;
      Value v;
      if (!parse_value(v)) return false;
      obj.set(std::move(key), std::move(v));
      skip_ws();
      if (p_ == e_) return fail_eof("EOF while parsing an object");
      char c = *p_;
      if (c == ',') {
        ++p_;
        skip_ws();
        if (p_ == e_) return fail_eof("EOF while parsing a value");
        if (*p_ == '}') return fail_peek("trailing comma");
        if (*p_ != '"') return fail_peek("key must be a string");
        continue;
      }
      if (c == '}') break;
      return fail_peek("expected `,` or `}`");
    }
  }
  ++p_;  // '}'
  leave();
  out = Value(std::move(obj));
  return true;
}

bool Parser::parse_value(Value& out) {
  skip_ws();
  if (p_ == e_) return fail_eof("EOF while parsing a value");
  switch (*p_) {
    case '"': {
      ++p_;
      std::string s;
      if (!parse_string_body(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '{': return parse_object(out);
    case '[': return parse_array(out);
    case 't':
      if (!parse_literal("true")) return false;
      out = Value(true);
      return true;
    case 'f':
      if (!parse_literal("false")) return false;
      out = Value(false);
      return true;
    case 'n':
      if (!parse_literal("null")) return false;
      out = Value();
      return true;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return parse_number(out);
    default: return fail_peek("expected value");
  }
}

}  // namespace internal

Result<Value> parse(std::string_view text) {
  internal::Parser p(text);
  Value v;
  if (!p.parse_value(v)) return Unexpected{std::move(p.error())};
  p.skip_ws();
  if (!p.at_end()) {
    p.fail_peek("trailing characters");
    return Unexpected{std::move(p.error())};
  }
  return v;
}

}  // namespace selvarin::json
