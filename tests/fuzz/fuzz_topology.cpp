// The topology text parser (entity tags in both white-space readings, records per paragraph) and
// the topology search on arbitrary valid UTF-8 text. Property: no crash, tags within the text and
// in order.
#include <string>

#include "core/utf8.h"
#include "fastmemory/cluster/topology.h"
#include "fastmemory/parser/parser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selvarin;
  const std::string_view text = fuzz::as_text(data, size);
  if (!is_valid_utf8(text)) return 0;
  for (auto space : {fastmemory::TagSpace::Ascii, fastmemory::TagSpace::Unicode}) {
    std::size_t last_end = 0;
    for (const fastmemory::EntityTag& tag : fastmemory::find_entity_tags(text, space)) {
      if (tag.begin < last_end || tag.end <= tag.begin || tag.end > text.size()) fuzz::fail("tag out of place");
      last_end = tag.end;
    }
    (void)fastmemory::has_entity_tag(text, space);
  }
  (void)fastmemory::parse_tagged_atfs(text);
  (void)fastmemory::topology_groups(text);
  (void)fastmemory::search_topology(text, text.substr(0, 8));
  return 0;
}
