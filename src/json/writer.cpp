// Value to compact JSON text.
//
// Strings are copied in runs between the bytes that need escaping (found a word at a time).
// Doubles take their shortest round-trip digits from std::to_chars in scientific form; the digits
// are then laid out positionally or with an exponent by the reply rule.
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/internal/scan.h"

namespace selvarin::json {

namespace {

// First byte at or after `p` that must be escaped: a quotation mark, a backslash or below 0x20.
inline const char* scan_unescaped(const char* p, const char* e) { return internal::scan_string_run<false>(p, e); }

void write_value(const Value& v, std::string& out);

void write_array(const Array& a, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const Value& e : a) {
    if (!first) out.push_back(',');
    first = false;
    write_value(e, out);
  }
  out.push_back(']');
}

void write_object(const Object& o, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, e] : o) {
    if (!first) out.push_back(',');
    first = false;
    write_string(k, out);
    out.push_back(':');
    write_value(e, out);
  }
  out.push_back('}');
}

void write_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Null: out.append("null", 4); return;
    case Kind::Bool:
      if (v.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Kind::UInt: write_u64(v.as_u64(), out); return;
    case Kind::NegInt: write_i64(v.as_i64(), out); return;
    case Kind::Float: write_f64(v.as_f64(), out); return;
    case Kind::String: write_string(v.as_string(), out); return;
    case Kind::Array: write_array(v.as_array(), out); return;
    case Kind::Object: write_object(v.as_object(), out); return;
  }
}

}  // namespace

void write(const Value& v, std::string& out) { write_value(v, out); }

std::string to_string(const Value& v) {
  std::string out;
  write_value(v, out);
  return out;
}

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* e = p + s.size();
  while (p != e) {
    const char* q = scan_unescaped(p, e);
    out.append(p, static_cast<std::size_t>(q - p));
    if (q == e) break;
    unsigned char c = static_cast<unsigned char>(*q);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    p = q + 1;
  }
  out.push_back('"');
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

void write_f64(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  if (d == 0) {
    if (std::signbit(d)) {
      out.append("-0.0", 4);
    } else {
      out.append("0.0", 3);
    }
    return;
  }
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
  char o[48];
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
    auto er = std::to_chars(o + n, o + sizeof o, exp < 0 ? -exp : exp);
    n = static_cast<int>(er.ptr - o);
  }
  out.append(o, static_cast<std::size_t>(n));
}

}  // namespace selvarin::json
