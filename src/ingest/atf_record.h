// The ATF record and what one document yields: the vocabulary shared by ingestion, the
// fast-memory parser and clusterer, the graph, the store and the density measure.
//
// A header-only target of its own (selvarin_ingest_atf), so that a library that only reads records
// links this and not the whole of ingestion.
#pragma once

#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace selvarin::ingest {

// One memory record. Members in this order are also the order of its JSON object and array form.
struct Atf {
  std::string id;
  std::string action;
  std::string input;
  std::string logic;
  std::vector<std::string> data_connections;
  std::string access;  // items separated by ','
  std::string events;  // items separated by ','

  friend bool operator==(const Atf&, const Atf&) = default;
};

// A link from an ATF record (its id) to a target name.
using Link = std::pair<std::string, std::string>;
// ATF id (or, for entity tags, a block or component name) → body text. Ordered by key so that
// every iteration is deterministic.
using TextMap = std::map<std::string, std::string, std::less<>>;

// What one document yields.
struct ParsedDoc {
  std::vector<Atf> atfs;
  std::vector<Link> links;
  TextMap texts;

  // Appends `other`: its records and links after ours; its texts replace ours for equal keys.
  void merge(ParsedDoc other) {
    if (atfs.empty()) {
      atfs = std::move(other.atfs);
    } else {
      atfs.insert(atfs.end(), std::make_move_iterator(other.atfs.begin()),
                  std::make_move_iterator(other.atfs.end()));
    }
    links.insert(links.end(), std::make_move_iterator(other.links.begin()),
                 std::make_move_iterator(other.links.end()));
    for (auto& [key, value] : other.texts) texts.insert_or_assign(key, std::move(value));
  }

  friend bool operator==(const ParsedDoc&, const ParsedDoc&) = default;
};

}  // namespace selvarin::ingest
