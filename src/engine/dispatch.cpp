// The method dispatcher: one routing point for the 23 methods of `call_json`.
//
// For each method the arguments are read in a fixed order, so the first failing check decides the
// error; defaults are supplied here; option records are converted; a model handle is fetched where
// the method needs one; then one handler runs, or one operation of the Decider. The reply is a tree,
// or text for the decision methods (their handlers write it). Selecting the method costs one switch
// on the name's length and a few fixed comparisons.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/grounding.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/to_core.h"
#include "json/writer.h"
#include "system1/decide/decider.h"
#include "system1/decide/options.h"

namespace selvarin::engine {
namespace {

enum class Method {
  Query, Clear, Stats, Learn, Embed,
  Ingest, Decide, Forget,
  Density, Context, Restore, Predict,
  Traverse, Snapshot,
  LoadKeth,
  EmbedText,
  IngestBatch, DecideBatch,
  LoadEmbedder,
  EnsureDensity,
  DecideDefaults,
  FastmemorySearch,
  DecideWithMemory,
  Unknown,
};

Method select_method(std::string_view name) {
  switch (name.size()) {
    case 5:
      if (name == "query") return Method::Query;
      if (name == "clear") return Method::Clear;
      if (name == "stats") return Method::Stats;
      if (name == "learn") return Method::Learn;
      if (name == "embed") return Method::Embed;
      break;
    case 6:
      if (name == "ingest") return Method::Ingest;
      if (name == "decide") return Method::Decide;
      if (name == "forget") return Method::Forget;
      break;
    case 7:
      if (name == "density") return Method::Density;
      if (name == "context") return Method::Context;
      if (name == "restore") return Method::Restore;
      if (name == "predict") return Method::Predict;
      break;
    case 8:
      if (name == "traverse") return Method::Traverse;
      if (name == "snapshot") return Method::Snapshot;
      break;
    case 9:
      if (name == "load_keth") return Method::LoadKeth;
      break;
    case 10:
      if (name == "embed_text") return Method::EmbedText;
      break;
    case 12:
      if (name == "ingest_batch") return Method::IngestBatch;
      if (name == "decide_batch") return Method::DecideBatch;
      break;
    case 13:
      if (name == "load_embedder") return Method::LoadEmbedder;
      break;
    case 14:
      if (name == "ensure_density") return Method::EnsureDensity;
      break;
    case 15:
      if (name == "decide_defaults") return Method::DecideDefaults;
      break;
    case 17:
      if (name == "fastmemory_search") return Method::FastmemorySearch;
      break;
    case 18:
      if (name == "decide_with_memory") return Method::DecideWithMemory;
      break;
    default:
      break;
  }
  return Method::Unknown;
}

// ---- argument rules ---------------------------------------------------------------------------

const json::Value* member(const json::Value& args, std::string_view name) { return args.get(name); }

Result<const json::Value*> require_arg(const json::Value& args, std::string_view name) {
  const json::Value* v = member(args, name);
  if (v == nullptr) return unexpected(CoreError::invalid_input("missing argument '" + std::string(name) + "'"));
  return v;
}

Result<std::string_view> require_str(const json::Value& args, std::string_view name) {
  SELVARIN_TRY(const json::Value* v, require_arg(args, name));
  const std::string* s = v->if_string();
  if (s == nullptr) {
    return unexpected(CoreError::invalid_input("argument '" + std::string(name) + "' must be a string"));
  }
  return std::string_view(*s);
}

Result<const json::Array*> require_array(const json::Value& args, std::string_view name,
                                         const char* not_array_text) {
  SELVARIN_TRY(const json::Value* v, require_arg(args, name));
  const json::Array* a = v->if_array();
  if (a == nullptr) return unexpected(CoreError::invalid_input(not_array_text));
  return a;
}

// Only a JSON number written with digits alone that fits in 64 bits counts; anything else is the
// default, silently.
std::uint64_t integer_or(const json::Value& args, std::string_view name, std::uint64_t fallback) {
  const json::Value* v = member(args, name);
  return v != nullptr && v->is_u64() ? v->as_u64() : fallback;
}

std::optional<std::string_view> optional_str(const json::Value& args, std::string_view name) {
  const json::Value* v = member(args, name);
  if (v == nullptr) return std::nullopt;
  if (const std::string* s = v->if_string()) return std::string_view(*s);
  return std::nullopt;
}

Result<ingest::Format> read_format_arg(const json::Value& args) {
  const json::Value* v = member(args, "format");
  if (v == nullptr) return ingest::Format::Auto;
  return ingest::read_format(*v);
}

Result<LoadOptions> read_load_options(const json::Value& args) {
  const json::Value* v = member(args, "options");
  if (v == nullptr) return LoadOptions{};
  return LoadOptions::from_value(*v);
}

// Moves out the string member `name`, which the caller has checked is there.
std::string take_string(json::Value& args, std::string_view name) { return std::move(*args.get(name)->if_string()); }

json::Value ok_reply() {
  json::Object o;
  o.push_unique("ok", true);
  return o;
}

// The reply of a method that changes the engine in place, written before the change: nothing can
// then run out of memory after it.
std::string ok_text() { return json::to_string(ok_reply()); }

// A handler's result as a reply: its tree, or the text it wrote.
Result<Reply> tree(Result<json::Value> r) {
  if (!r) return unexpected(std::move(r).error());
  return Reply(std::move(r).value());
}
Result<Reply> text(Result<std::string> r) {
  if (!r) return unexpected(std::move(r).error());
  return Reply::text(std::move(r).value());
}

// The nested number arrays of `embed`: per state, per question, the pooled vector.
json::Value state_vectors_to_json(const std::vector<std::vector<std::vector<float>>>& vectors) {
  json::Array out;
  out.reserve(vectors.size());
  for (const auto& per_state : vectors) out.emplace_back(vectors_to_json(per_state));
  return json::Value(std::move(out));
}

}  // namespace

Result<Reply> Engine::dispatch(std::string_view method, json::Value& args, StagedWrite& staged,
                               ReplyHandoff& handoff) {
  switch (select_method(method)) {
    case Method::Unknown:
      break;

    case Method::Query: {
      SELVARIN_TRY(std::string_view q, require_str(args, "q"));
      return tree(query(q, integer_or(args, "k", 5)));
    }
    case Method::Clear:
      clear(staged);
      return tree(ok_reply());
    case Method::Stats:
      return tree(stats());
    case Method::Learn: {
      SELVARIN_TRY(const json::Array* states, require_array(args, "states", "'states' must be an array"));
      SELVARIN_TRY(const json::Array* labels, require_array(args, "labels", "'labels' must be an array"));
      SELVARIN_TRY(auto decider, require_decider());
      SELVARIN_TRY(const json::Value* questions, require_arg(args, "questions"));
      // Only a positive integer asks for calibration; any other value is silently none.
      return text(learn(*decider, *states, *labels, *questions, integer_or(args, "calibrate", 0), handoff));
    }
    case Method::Embed: {
      SELVARIN_TRY(const json::Array* states, require_array(args, "states", "'states' must be an array"));
      SELVARIN_TRY(auto decider, require_decider());
      SELVARIN_TRY(const json::Value* questions, require_arg(args, "questions"));
      SELVARIN_TRY(auto vectors, decider->embed(*states, *questions));
      return tree(state_vectors_to_json(vectors));
    }
    case Method::Ingest: {
      SELVARIN_TRY(ingest::Format format, read_format_arg(args));
      SELVARIN_TRY(std::string_view text, require_str(args, "text"));
      (void)text;
      std::string source(optional_str(args, "source").value_or("doc"));
      return tree(ingest(take_string(args, "text"), format, std::move(source), staged));
    }
    case Method::Decide: {
      // The decider is fetched by the handler, after every argument.
      SELVARIN_TRY(const json::Value* state, require_arg(args, "state"));
      SELVARIN_TRY(const json::Value* questions, require_arg(args, "questions"));
      SELVARIN_TRY(decide::DecideOptions options, decide::DecideOptions::from_args(args));
      return text(decide(*state, *questions, options, handoff));
    }
    case Method::Forget: {
      SELVARIN_TRY(auto decider, require_decider());
      std::string reply = ok_text();
      handoff.before_commit(reply);
      decider->forget();
      return text(std::move(reply));
    }
    case Method::Density:
      return tree(density());
    case Method::Context: {
      SELVARIN_TRY(std::string_view q, require_str(args, "q"));
      const std::uint64_t k = integer_or(args, "k", 5);
      const std::uint64_t max_chars = integer_or(args, "max_chars", 2000);
      return tree(context(q, k, max_chars));
    }
    case Method::Restore: {
      SELVARIN_TRY(const json::Value* snap, require_arg(args, "snapshot"));
      // A snapshot given as text, as `snapshot` replies, is read as the JSON text it is; a text
      // that does not read, or reads as something other than an object (a snapshot text encoded
      // twice reads as a string), fails the call before the memory is touched.
      if (const std::string* text = snap->if_string()) {
        SELVARIN_TRY(const json::Value read, json::to_core(json::parse(*text)));
        if (!read.is_object()) {
          return unexpected(CoreError::invalid_input(std::string("the snapshot text holds no object, but ") +
                                                     json::kind_words(read)));
        }
        return tree(restore(read, staged));
      }
      return tree(restore(*snap, staged));
    }
    case Method::Predict: {
      SELVARIN_TRY(auto decider, require_decider());
      SELVARIN_TRY(const json::Value* state, require_arg(args, "state"));
      SELVARIN_TRY(const json::Value* questions, require_arg(args, "questions"));
      return tree(decider->predict(*state, *questions));
    }
    case Method::Traverse: {
      SELVARIN_TRY(std::string_view start, require_str(args, "start"));
      const std::uint64_t hops = integer_or(args, "hops", 2);
      const std::uint64_t limit = integer_or(args, "limit", 50);
      return tree(traverse(start, hops, limit));
    }
    case Method::Snapshot:
      return tree(snapshot());
    case Method::LoadKeth: {
      SELVARIN_TRY(LoadOptions options, read_load_options(args));
      SELVARIN_TRY(std::string_view dir, require_str(args, "dir"));
      std::string reply = ok_text();
      SELVARIN_TRY_VOID(load_keth(std::string(dir), options, [&] { handoff.before_commit(reply); }));
      return text(std::move(reply));
    }
    case Method::EmbedText: {
      SELVARIN_TRY(const json::Value* texts_arg, require_arg(args, "texts"));
      SELVARIN_TRY(std::vector<std::string> texts,
                   json::to_core(json::read_string_list(*texts_arg, json::NullWord::Null)));
      return tree(embed_text(std::move(texts)));
    }
    case Method::IngestBatch: {
      SELVARIN_TRY(const json::Array* docs_arg, require_array(args, "docs", "'docs' must be an array"));
      std::vector<ingest::IngestDocument> docs;
      docs.reserve(docs_arg->size());
      for (const json::Value& doc : *docs_arg) {
        SELVARIN_TRY(ingest::Format format, read_format_arg(doc));
        SELVARIN_TRY(std::string_view text, require_str(doc, "text"));
        (void)text;
        docs.push_back({std::string(), format, std::string(optional_str(doc, "source").value_or("doc"))});
      }
      // Every document checked: their texts move out of the argument value.
      json::Array& docs_value = *args.get("docs")->if_array();
      for (std::size_t i = 0; i < docs.size(); ++i) docs[i].text = take_string(docs_value[i], "text");
      return tree(ingest_batch(std::move(docs), staged));
    }
    case Method::DecideBatch: {
      SELVARIN_TRY(const json::Array* states, require_array(args, "states", "'states' must be an array"));
      SELVARIN_TRY(auto decider, require_decider());
      SELVARIN_TRY(const json::Value* questions, require_arg(args, "questions"));
      SELVARIN_TRY(decide::DecideOptions options, decide::DecideOptions::from_args(args));
      return text(decider->decide_batch_text(*states, *questions, options, handoff.hook()));
    }
    case Method::LoadEmbedder: {
      SELVARIN_TRY(LoadOptions options, read_load_options(args));
      SELVARIN_TRY(std::string_view dir, require_str(args, "dir"));
      std::string reply = ok_text();
      SELVARIN_TRY_VOID(load_embedder(std::string(dir), options, [&] { handoff.before_commit(reply); }));
      return text(std::move(reply));
    }
    case Method::EnsureDensity:
      return tree(ensure_density(staged));
    case Method::DecideDefaults:
      return tree(decide::DecideOptions{}.to_json());
    case Method::FastmemorySearch: {
      SELVARIN_TRY(std::string_view q, require_str(args, "q"));
      return tree(fastmemory_search(q));
    }
    case Method::DecideWithMemory: {
      SELVARIN_TRY(const json::Value* state, require_arg(args, "state"));
      SELVARIN_TRY(const json::Value* questions, require_arg(args, "questions"));
      SELVARIN_TRY(decide::DecideOptions options, decide::DecideOptions::from_args(args));
      const std::optional<std::string_view> query_text = optional_str(args, "query");
      const std::uint64_t k = integer_or(args, "k", 3);
      const std::uint64_t max_chars = integer_or(args, "max_chars", 1200);
      SELVARIN_TRY(GroundStyle style, read_ground_style_arg(args));
      return text(decide_with_memory(*state, *questions, options, query_text, k, max_chars, style, handoff));
    }
  }
  return unexpected(CoreError::invalid_input("unknown method '" + std::string(method) + "'"));
}

}  // namespace selvarin::engine
