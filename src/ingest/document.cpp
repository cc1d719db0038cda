// Per-document parsing: the format switch, "auto" detection, the fallback to passages and the
// merge of records that share an id within one document.
//
// "auto" sorts lines into an ATF buffer and a plain buffer: a line whose text (after leading white
// space) starts with '#' switches the mode, to ATF when it holds "[ID:", else to plain; every line
// goes to the buffer of the mode in force. The plain buffer is cut into paragraphs; those with an
// entity tag go to the entity-tag parser, the rest become prose for the passage parser, where a
// paragraph made only of '#' lines sets a heading path ("A / B: ") for the next prose paragraph.
// The parts are merged ATF records first, then entity-tag records, then passages.

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "core/string_hash.h"
#include "ingest/atf.h"
#include "text/text.h"

namespace selvarin::ingest {

namespace {

using text::trim_white_space;

std::string join_views(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s.append(sep);
    s.append(parts[i]);
  }
  return s;
}

// Splits a ',' list into trimmed, non-empty pieces appended to `out`.
void append_list_pieces(std::string_view list, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    std::string_view piece = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    piece = trim_white_space(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// The pieces sorted by bytes, without repeats, joined with "," (no spaces).
std::string sorted_union(std::vector<std::string> pieces) {
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  std::string s;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) s.push_back(',');
    s.append(pieces[i]);
  }
  return s;
}

Result<ParsedDoc> detect_auto(std::string_view input, std::string_view source, std::uint64_t max_text_bytes) {
  // Lines into the ATF and plain buffers.
  std::string atf_buffer, plain_buffer;
  bool atf_mode = false;
  for (std::string_view line : text::split_lines(input)) {
    // Only leading white space is skipped for the mode test; '#' must then come first.
    const std::string_view rest = trim_white_space(line);
    if (!rest.empty() && rest.front() == '#') {
      atf_mode = rest.find("[ID:") != std::string_view::npos;
    }
    std::string& buffer = atf_mode ? atf_buffer : plain_buffer;
    buffer.append(line);
    buffer.push_back('\n');
  }

  // ATF records.
  ParsedDoc result = parse_atf_text(atf_buffer);

  // Plain paragraphs: entity-tagged or prose.
  std::vector<std::string_view> entity_paragraphs, plain_paragraphs;
  for (std::string_view piece : text::split_paragraphs(plain_buffer)) {
    if (trim_white_space(piece).empty()) continue;
    (has_entity_tag(piece) ? entity_paragraphs : plain_paragraphs).push_back(piece);
  }

  // Entity-tag records and texts.
  Result<ParsedDoc> tagged = parse_entity_tags(join_views(entity_paragraphs, "\n\n"), max_text_bytes);
  if (!tagged) return unexpected(std::move(tagged).error());
  result.merge(std::move(tagged).value());

  // Heading paths prefix the next prose paragraph.
  std::vector<std::string> prose;
  std::vector<std::string> pending_path;
  for (std::string_view paragraph : plain_paragraphs) {
    std::vector<std::string_view> lines;
    for (std::string_view line : text::split_lines(paragraph)) {
      const std::string_view t = trim_white_space(line);
      if (!t.empty()) lines.push_back(t);
    }
    const bool heading = !lines.empty() && std::all_of(lines.begin(), lines.end(), [](std::string_view l) {
      return l.front() == '#';
    });
    if (heading) {
      pending_path.clear();
      for (std::string_view l : lines) {
        const std::size_t first = l.find_first_not_of('#');
        pending_path.emplace_back(trim_white_space(first == std::string_view::npos ? std::string_view{} : l.substr(first)));
      }
      continue;
    }
    if (!pending_path.empty()) {
      std::string p;
      for (std::size_t i = 0; i < pending_path.size(); ++i) {
        if (i > 0) p.append(" / ");
        p.append(pending_path[i]);
      }
      p.append(": ");
      p.append(trim_white_space(paragraph));
      prose.push_back(std::move(p));
      pending_path.clear();
    } else {
      prose.emplace_back(paragraph);
    }
  }

  // Passages.
  std::string prose_text;
  for (std::size_t i = 0; i < prose.size(); ++i) {
    if (i > 0) prose_text.append("\n\n");
    prose_text.append(prose[i]);
  }
  result.merge(parse_plain_text(prose_text, source));
  return result;
}

}  // namespace

std::string_view format_name(Format f) {
  switch (f) {
    case Format::Auto: return "auto";
    case Format::Atf: return "atf";
    case Format::EntityTags: return "entity_tags";
    case Format::Text: return "text";
  }
  return "auto";
}

std::vector<Atf> merge_equal_ids(std::vector<Atf> atfs) {
  // Sorting and removing repeats commutes with appending more items, and a joined ',' list splits
  // back into the same pieces, so the pairwise merges can be folded into one normalisation per
  // merged record at the end instead of one per merge.
  struct Group {
    std::vector<std::string> access, events;
    bool merged = false;
  };
  std::unordered_map<std::string_view, std::size_t, StringHash> first;  // id → position in `kept`
  first.reserve(atfs.size());
  std::vector<Atf> kept;
  kept.reserve(atfs.size());
  std::vector<Group> groups;
  groups.reserve(atfs.size());
  for (Atf& atf : atfs) {
    auto it = first.find(atf.id);
    if (it == first.end()) {
      kept.push_back(std::move(atf));
      groups.emplace_back();
      // Keys view the kept record's id, whose buffer is stable: `kept` never reallocates.
      first.emplace(kept.back().id, kept.size() - 1);
      continue;
    }
    Atf& k = kept[it->second];
    Group& g = groups[it->second];
    if (!g.merged) {
      g.merged = true;
      append_list_pieces(k.access, g.access);
      append_list_pieces(k.events, g.events);
    }
    for (auto& d : atf.data_connections) k.data_connections.push_back(std::move(d));
    append_list_pieces(atf.access, g.access);
    append_list_pieces(atf.events, g.events);
    if (k.logic.empty()) k.logic = std::move(atf.logic);
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!groups[i].merged) continue;
    Atf& k = kept[i];
    std::stable_sort(k.data_connections.begin(), k.data_connections.end());
    k.data_connections.erase(std::unique(k.data_connections.begin(), k.data_connections.end()),
                             k.data_connections.end());
    k.access = sorted_union(std::move(groups[i].access));
    k.events = sorted_union(std::move(groups[i].events));
  }
  return kept;
}

namespace {

Result<ParsedDoc> parse_bounded(std::string_view input, Format format, std::string_view source,
                                std::uint64_t max_text_bytes) {
  ParsedDoc result;
  switch (format) {
    case Format::Atf: result = parse_atf_text(input); break;
    case Format::EntityTags: {
      Result<ParsedDoc> tagged = parse_entity_tags(input, max_text_bytes);
      if (!tagged) return unexpected(std::move(tagged).error());
      result = std::move(tagged).value();
      break;
    }
    case Format::Text: result = parse_plain_text(input, source); break;
    case Format::Auto: {
      Result<ParsedDoc> detected = detect_auto(input, source, max_text_bytes);
      if (!detected) return unexpected(std::move(detected).error());
      result = std::move(detected).value();
      break;
    }
  }
  if (result.atfs.empty() && format != Format::Text && has_alphanumeric(input)) {
    result = parse_plain_text(input, source);
  }
  result.atfs = merge_equal_ids(std::move(result.atfs));
  return result;
}

}  // namespace

ParsedDoc parse_document(std::string_view input, Format format, std::string_view source) {
  return std::move(parse_bounded(input, format, source, std::numeric_limits<std::uint64_t>::max())).value();
}

std::uint64_t entity_tag_text_limit(std::size_t document_bytes) {
  const std::uint64_t n = document_bytes;
  const std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
  if (n > (cap - kEntityTagGrowthAllowance) / kEntityTagGrowthFactor) return cap;
  return n * kEntityTagGrowthFactor + kEntityTagGrowthAllowance;
}

Result<ParsedDoc> read_document(const IngestDocument& doc) {
  return parse_bounded(doc.text, doc.format, doc.source, entity_tag_text_limit(doc.text.size()));
}

}  // namespace selvarin::ingest
