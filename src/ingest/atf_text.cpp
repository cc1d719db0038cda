// The ATF text format: Markdown-like records.
//
// A trimmed line that starts with '#' and holds "[ID:" opens a record; "**Key:** value" lines
// (after any leading run of ' ', '*', '-') are its fields; every other non-empty line is free text.
// Lines before the first record, or after a heading whose id is empty, are ignored. A record is
// finished at the next heading and at the end of the text: fields fill the members by key, list
// values are split into items, data connections are sorted without repeats, and every field value
// plus the free lines form the record's searchable text.

#include <algorithm>
#include <string>

#include "ingest/atf.h"
#include "ingest/internal.h"
#include "text/text.h"

namespace selvarin::ingest {

namespace {

using text::trim_white_space;

bool is_bracket_or_quote(char c) {
  switch (c) {
    case '{': case '}': case '[': case ']': case '(': case ')': case '`': case '\'': case '"':
      return true;
    default:
      return false;
  }
}

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s.append(sep);
    s.append(items[i]);
  }
  return s;
}

// The id of a heading line that holds "[ID:" at `at`; may be empty.
std::string heading_id(std::string_view t, std::size_t at) {
  std::string_view rest = t.substr(at + 4);
  const std::size_t close = rest.find(']');
  if (close != std::string_view::npos) rest = rest.substr(0, close);
  rest = trim_white_space(rest);
  rest = strip_chars(rest, "[]`");
  return std::string(trim_white_space(rest));
}

// Key of a field line: trimmed, '*' removed at both ends, lower-cased, ' ' and '-' become '_'.
std::string field_key(std::string_view raw) {
  std::string key = text::to_lower_full(strip_chars(trim_white_space(raw), "*"));
  for (char& c : key) {
    if (c == ' ' || c == '-') c = '_';
  }
  return key;
}

}  // namespace

std::string_view trim_brackets_quotes(std::string_view s) {
  while (!s.empty() && is_bracket_or_quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_bracket_or_quote(s.back())) s.remove_suffix(1);
  return s;
}

bool has_alphanumeric(std::string_view s) { return text::contains_alphanumeric(s); }

std::vector<std::string> split_list_items(std::string_view value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = value.find_first_of(",;|", start);
    std::string_view piece = value.substr(start, cut == std::string_view::npos ? value.npos : cut - start);
    piece = trim_white_space(trim_brackets_quotes(trim_white_space(piece)));
    if (has_alphanumeric(piece)) {
      std::string item(piece);
      std::replace(item.begin(), item.end(), ' ', '_');
      items.push_back(std::move(item));
    }
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return items;
}

void finish_atf_record(std::optional<PendingAtf>& pending, ParsedDoc& out) {
  if (!pending) return;
  PendingAtf p = std::move(*pending);
  pending.reset();

  Atf atf;
  atf.id = p.id;
  std::vector<std::string> pieces;
  for (auto& [key, value] : p.fields) {
    pieces.push_back(value);
    if (key == "action") {
      atf.action = value;
    } else if (key == "input") {
      atf.input = value;
      for (auto& item : split_list_items(value)) atf.data_connections.push_back(std::move(item));
    } else if (key == "logic") {
      atf.logic = value;
    } else if (key == "access") {
      atf.access = join(split_list_items(value), ",");
    } else if (key == "event" || key == "events") {
      atf.events = join(split_list_items(value), ",");
    } else if (key == "data" || key == "data_connections") {
      for (auto& item : split_list_items(value)) atf.data_connections.push_back(std::move(item));
    } else if (key == "links" || key == "context_links") {
      for (auto& item : split_list_items(value)) out.links.emplace_back(p.id, std::move(item));
    }
  }
  for (auto& line : p.free_lines) pieces.push_back(std::move(line));

  std::stable_sort(atf.data_connections.begin(), atf.data_connections.end());
  atf.data_connections.erase(std::unique(atf.data_connections.begin(), atf.data_connections.end()),
                             atf.data_connections.end());
  if (atf.action.empty()) atf.action = atf.id;

  out.texts.insert_or_assign(atf.id, std::string(trim_white_space(join(pieces, " "))));
  out.atfs.push_back(std::move(atf));
}

ParsedDoc parse_atf_text(std::string_view input) {
  ParsedDoc out;
  std::optional<PendingAtf> pending;
  for (std::string_view line : text::split_lines(input)) {
    const std::string_view t = trim_white_space(line);
    const std::size_t id_at = (!t.empty() && t.front() == '#') ? t.find("[ID:") : std::string_view::npos;
    if (id_at != std::string_view::npos) {
      finish_atf_record(pending, out);
      std::string id = heading_id(t, id_at);
      if (!id.empty()) pending = PendingAtf{std::move(id), {}, {}};
      continue;
    }
    if (!pending || t.empty()) continue;
    const std::size_t lead = t.find_first_not_of(" *-");
    const std::string_view r = lead == std::string_view::npos ? std::string_view{} : t.substr(lead);
    const std::size_t sep = r.find(":**");
    if (sep != std::string_view::npos) {
      pending->fields.emplace_back(field_key(r.substr(0, sep)),
                                   std::string(trim_white_space(r.substr(sep + 3))));
    } else {
      pending->free_lines.emplace_back(t);
    }
  }
  finish_atf_record(pending, out);
  return out;
}

}  // namespace selvarin::ingest
