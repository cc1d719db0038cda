#include "core/quote.h"

namespace selvarin {

std::string_view quoted_part(std::string_view value) noexcept {
  if (value.size() <= kQuotedBytes) return value;
  std::size_t end = kQuotedBytes;
  // Back over continuation bytes (10xxxxxx) to the start of the character the cut falls in; at
  // most three of them end a well-formed character, and ill-formed bytes are cut where they are.
  for (std::size_t back = 0; back < 3 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80; ++back) --end;
  if ((static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) end = kQuotedBytes;
  return value.substr(0, end);
}

std::string shortened(std::string_view value) {
  const std::string_view part = quoted_part(value);
  std::string out(part);
  if (part.size() < value.size()) out += kCutMark;
  return out;
}

}  // namespace selvarin
