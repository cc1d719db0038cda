// The JSON reader on arbitrary bytes: it never crashes, and whatever it accepts the writer writes
// back to a text that reads to the same value (written again, the same text).
#include "fuzz_support.h"
#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selvarin;
  auto value = json::parse(fuzz::as_text(data, size));
  if (!value) {
    (void)value.error().display();
    return 0;
  }
  const std::string once = json::to_string(*value);
  auto again = json::parse(once);
  if (!again) fuzz::fail("written JSON does not read back", once);
  const std::string twice = json::to_string(*again);
  if (twice != once) fuzz::fail("written JSON reads back to another value", once + "\n" + twice);
  return 0;
}
