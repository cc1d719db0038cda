// The JSON forms of the ingestion types: the Atf record (object or 7-element array) and the
// document format name, both read through the JSON layer's record reader so their messages are
// the reader's own.

#include <array>
#include <string>

#include "ingest/atf.h"
#include "json/record.h"
#include "json/to_core.h"
#include "json/value.h"

namespace selvarin::ingest {

namespace {

constexpr std::array<std::string_view, 4> kFormatNames = {"auto", "atf", "entity_tags", "text"};

}  // namespace

const json::Record<Atf>& atf_record() {
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const json::Record<Atf>& record = *new json::Record<Atf>(
      "Atf", {
                 json::field("id", &Atf::id, true),
                 json::field("action", &Atf::action, true),
                 json::field("input", &Atf::input, true),
                 json::field("logic", &Atf::logic, true),
                 json::field("data_connections", &Atf::data_connections, true),
                 json::field("access", &Atf::access, true),
                 json::field("events", &Atf::events, true),
             });
  return record;
}

Result<Format> read_format(const json::Value& v) {
  std::unique_ptr<json::Source> src = json::make_value_source(v, json::NullWord::Null);
  SELVARIN_TRY(const std::size_t i, json::to_core(src->unit_variant(kFormatNames)));
  return static_cast<Format>(i);
}

json::Value write_atf(const Atf& atf) {
  json::Array data;
  data.reserve(atf.data_connections.size());
  for (const auto& d : atf.data_connections) data.emplace_back(d);
  json::Object o;
  o.reserve(7);
  o.push_unique("id", json::Value(atf.id));
  o.push_unique("action", json::Value(atf.action));
  o.push_unique("input", json::Value(atf.input));
  o.push_unique("logic", json::Value(atf.logic));
  o.push_unique("data_connections", json::Value(std::move(data)));
  o.push_unique("access", json::Value(atf.access));
  o.push_unique("events", json::Value(atf.events));
  return json::Value(std::move(o));
}

Result<Atf> read_atf(const json::Value& v) {
  return json::to_core(json::read_value(v, atf_record(), json::NullWord::Null));
}

}  // namespace selvarin::ingest
