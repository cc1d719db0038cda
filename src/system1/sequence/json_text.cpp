// Rendering of JSON values into the texts the decision model reads.
//
// The rendering appends to one caller-owned buffer for the whole value; only each scalar's text is
// formed on its own. Strings and integers are written as the reply writer writes them. Floats
// start from the shortest round-trip digits of std::to_chars and are then laid out like Python's
// float repr: positional between 1e-4 and 1e16, otherwise exponent form with a sign and at least
// two exponent digits. Nesting depth is bounded by the JSON reader's depth
// limit, so the recursive walk cannot run away.
#include "system1/sequence/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json/writer.h"

namespace selvarin::sequence {

std::string format_python_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, e.g. "-1.5e-04".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  std::string out;
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);

  if (exponent < -4 || exponent > 15) {
    if (negative) out.push_back('-');
    out.append(mantissa);
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int mag = std::abs(exponent);
    if (mag < 10) out.push_back('0');
    out.append(std::to_string(mag));
    return out;
  }

  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  if (negative) out.push_back('-');
  if (exponent >= 0) {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out.append(digits);
      out.append(int_len - digits.size(), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  }
  return out;
}

namespace {

// Whether `s` holds a byte that a JSON string escapes (a quote, a backslash, a control byte), eight
// bytes at a time.
bool has_escapes(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh)) {
      return true;
    }
  }
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"' || b == '\\' || b < 0x20) return true;
  }
  return false;
}

// A string as the reply writer writes it; most hold nothing to escape and are copied whole.
void put_string(std::string_view s, std::string& out) {
  if (has_escapes(s)) {
    json::write_string(s, out);
    return;
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

// Room for the text of a small value (a question definition, a short state) at once.
constexpr std::size_t kRenderRoom = 256;

}  // namespace

void render_json_value(const json::Value& value, std::string& out) {
  switch (value.kind()) {
    case json::Kind::Null: out.append("null"); return;
    case json::Kind::Bool: out.append(value.as_bool() ? "true" : "false"); return;
    case json::Kind::UInt: json::write_u64(value.as_u64(), out); return;
    case json::Kind::NegInt: json::write_i64(value.as_i64(), out); return;
    case json::Kind::Float: out.append(format_python_float(value.as_f64())); return;
    case json::Kind::String: put_string(value.as_string(), out); return;
    case json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& element : value.as_array()) {
        if (!first) out.append(", ");
        first = false;
        render_json_value(element, out);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out.append(", ");
        first = false;
        put_string(key, out);
        out.append(": ");
        render_json_value(member, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string render_json_value(const json::Value& value) {
  std::string out;
  if (value.is_object() || value.is_array()) out.reserve(kRenderRoom);
  render_json_value(value, out);
  return out;
}

std::string value_to_text(const json::Value& value) {
  if (const std::string* s = value.if_string()) return *s;
  return render_json_value(value);
}

std::string state_to_text(const json::Value& value) {
  if (const std::string* s = value.if_string()) return *s;
  if (const json::Array* array = value.if_array()) {
    std::string out;
    bool first = true;
    for (const json::Value& element : *array) {
      if (!first) out.push_back('\n');
      first = false;
      const json::Value* content = element.get("content");
      if (content != nullptr && content->is_string()) {
        out.append(content->as_string());
      } else {
        out.append(state_to_text(element));
      }
    }
    return out;
  }
  if (const json::Object* object = value.if_object()) {
    std::string out;
    bool first = true;
    for (const auto& [key, member] : *object) {
      if (!first) out.push_back('\n');
      first = false;
      if (const std::string* s = member.if_string()) {
        out.append(*s);
      } else {
        render_json_value(member, out);
      }
    }
    return out;
  }
  return render_json_value(value);
}

}  // namespace selvarin::sequence
