// The tokenizer.json loader on arbitrary text; what it accepts encodes a few fixed texts (with and
// without special tokens, by both encoders) without crashing, and both encoders agree.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "system1/tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selvarin;
  auto tok = tokenizer::Tokenizer::from_json_text(fuzz::as_text(data, size));
  if (!tok) return 0;
  static const char* const kTexts[] = {"", "Hello, world!", "  déjà vu\tNAÏVE 東京 ﬁ 😀 [MASK] <s> unbelievably",
                                       "a\u0301\u200b b\r\nc"};
  std::vector<std::uint32_t> ids;
  for (const char* t : kTexts) {
    for (bool special : {false, true}) {
      auto enc = tok->encode(t, special);
      ids.clear();
      auto plain = tok->encode_ids(t, special, ids);
      if (enc.ok() != plain.ok()) fuzz::fail("encode and encode_ids disagree on failing", t);
      if (enc.ok() && enc->ids != ids) fuzz::fail("encode and encode_ids give other ids", t);
    }
  }
  return 0;
}
