// The entity-tag format.
//
// Records come from the topology parser over the whole text; this file adds the searchable texts.
// Each "\n\n"-separated paragraph is served to the functions it names, else to the last block
// named so far in the document, else to the last component; its text is the paragraph with every
// tag replaced by its name, underscores turned into spaces, trimmed. Tags here use ASCII white
// space only (the process-wide entity-tag pattern), unlike the topology parser's Unicode reading.
// Serving a paragraph once per tag lets a short document of repeated tags ask for texts many
// thousand times its size; the checked reading refuses such a document before building them.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "fastmemory/parser/parser.h"
#include "ingest/atf.h"
#include "text/text.h"

namespace selvarin::ingest {

using fastmemory::EntityTag;
using fastmemory::TagKind;
using fastmemory::TagSpace;

bool has_entity_tag(std::string_view s) { return fastmemory::has_entity_tag(s, TagSpace::Ascii); }

ParsedDoc parse_entity_tags(std::string_view input) {
  return std::move(parse_entity_tags(input, std::numeric_limits<std::uint64_t>::max())).value();
}

Result<ParsedDoc> parse_entity_tags(std::string_view input, std::uint64_t max_text_bytes) {
  ParsedDoc out;
  std::uint64_t text_bytes = 0;  // bytes the texts will hold, counted before they are appended
  out.atfs = fastmemory::parse_tagged_atfs(input);
  std::string block, component;
  std::vector<std::string_view> functions;
  for (std::string_view paragraph : text::split_paragraphs(input)) {
    functions.clear();
    const std::vector<EntityTag> tags = fastmemory::find_entity_tags(paragraph, TagSpace::Ascii);
    for (const EntityTag& t : tags) {
      if (t.kind == TagKind::Component) component.assign(t.name);
      else if (t.kind == TagKind::Block) block.assign(t.name);
      else if (t.kind == TagKind::Function) functions.push_back(t.name);
    }
    std::vector<std::string> targets;
    if (!functions.empty()) {
      targets.assign(functions.begin(), functions.end());
    } else if (!block.empty()) {
      targets.push_back(block);
    } else if (!component.empty()) {
      targets.push_back(component);
    } else {
      continue;
    }

    // The paragraph with each tag replaced by its name (the "$2" expansion).
    std::string replaced;
    replaced.reserve(paragraph.size());
    std::size_t at = 0;
    for (const EntityTag& t : tags) {
      replaced.append(paragraph.substr(at, t.begin - at));
      replaced.append(t.name);
      at = t.end;
    }
    replaced.append(paragraph.substr(at));
    std::replace(replaced.begin(), replaced.end(), '_', ' ');
    const std::string_view clean = text::trim_white_space(replaced);

    // A paragraph naming a function n times is served n times; refuse before the copies are made
    // when that would take the texts past the bound.
    const std::uint64_t growth = static_cast<std::uint64_t>(targets.size()) * (clean.size() + 1);
    if (growth > max_text_bytes - std::min(text_bytes, max_text_bytes)) {
      return unexpected(CoreError::invalid_input(
          "entity tags would expand the document's texts past " + std::to_string(max_text_bytes) +
          " bytes (" + std::to_string(kEntityTagGrowthFactor) + " times the document's size plus " +
          std::to_string(kEntityTagGrowthAllowance) + " bytes)"));
    }
    text_bytes += growth;

    for (const std::string& target : targets) {
      std::string& entry = out.texts[target];
      if (!entry.empty()) entry.push_back(' ');
      entry.append(clean);
    }
  }
  return out;
}

}  // namespace selvarin::ingest
