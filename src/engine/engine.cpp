// Construction, the call boundary and the engine-level handlers (`stats`, `clear`). The memory
// handlers are in memory_handlers.cpp, model loading in model_handlers.cpp, the decision handlers
// in decision_handlers.cpp, the dispatcher in dispatch.cpp.
#include "engine/engine.h"


#include <exception>
#include <new>
#include <utility>

#include "core/forced_unwind.h"
#include "core/parallel.h"
#include "engine/fork_gate.h"
#include "json/reader.h"
#include "json/writer.h"
#include "system1/decide/decider.h"
#include "system1/embedder/embedder.h"
#include "system1/runtime/runtime.h"
#include "text/text.h"

namespace selvarin::engine {
namespace {

CallOutcome out_of_memory() noexcept {
  CallOutcome out;
  out.kind = CallOutcome::Kind::OutOfMemory;
  return out;
}

// Copying the message may itself run out of memory; then that is the outcome.
CallOutcome panic_outcome(const char* what) noexcept {
  try {
    return {CallOutcome::Kind::Panic, what};
  } catch (...) {
    return out_of_memory();
  }
}

}  // namespace

void ReplyHandoff::before_commit(std::string_view reply) {
  if (sink_ != nullptr && !sink_->take(reply)) throw std::bad_alloc();
  done_ = true;
}

std::string Reply::write() && {
  if (std::string* text = std::get_if<1>(&body_)) return std::move(*text);
  return json::to_string(std::get<0>(body_));
}

Engine::Engine(VondConfig config) : config_(std::move(config)) {
  store_.cluster_engine = config_.cluster_engine;
}

Engine::Engine(Engine&& other) noexcept
    : store_(std::move(other.store_)),
      config_(std::move(other.config_)),
      decider_(std::move(other.decider_)),
      embedder_(std::move(other.embedder_)) {}

// Members are destroyed in reverse order, but the engine lets go of its parts front to back: the
// store (with its embedder handle), the configuration, then the decider and embedder handles, so
// a model goes with the last of its holders in that order.
Engine::~Engine() {
  { memory::Store released = std::move(store_); }
  { VondConfig released = std::move(config_); }
  decider_.release();
  embedder_.release();
}

Result<Engine> Engine::create(std::string_view config_text) {
  SELVARIN_TRY(VondConfig config, read_config_text(config_text));
  return from_config(std::move(config));
}

Result<Engine> Engine::from_config(VondConfig config) {
  Engine engine(std::move(config));
  const LoadOptions options = engine.config_.keth.value_or(LoadOptions{});
  if (engine.config_.keth_dir) SELVARIN_TRY_VOID(engine.load_keth(*engine.config_.keth_dir, options));
  if (engine.config_.embedder_dir) SELVARIN_TRY_VOID(engine.load_embedder(*engine.config_.embedder_dir, options));
  return engine;
}

bool Engine::construct(std::string_view config_text, std::optional<Engine>& out, CallOutcome& failure) noexcept {
  const fork_gate::Pass pass;  // a load starts the model's thread and takes the slot locks
  try {
    Result<Engine> built = create(config_text);
    if (built) {
      out.emplace(std::move(built).value());
      return true;
    }
    failure = {CallOutcome::Kind::Error, built.error().display()};
  } catch (const std::bad_alloc&) {
    failure.kind = CallOutcome::Kind::OutOfMemory;
  } catch (const std::exception& e) {
    failure = panic_outcome(e.what());
  } catch (...) {
    failure = panic_outcome("unknown internal failure");
  }
  return false;
}

CallOutcome Engine::call_json(std::string_view method, std::string_view args_json, ReplySink* sink) {
  const fork_gate::Pass pass;  // let go of at the end, also when the sink's side ends the thread
  try {
    // Unicode white space counts only for the blankness test; the parser itself accepts only
    // JSON white space around the value.
    json::Value args;
    if (!text::trim_white_space(args_json).empty()) {
      json::Result<json::Value> parsed = json::parse(args_json);
      if (!parsed) return {CallOutcome::Kind::Error, parsed.error().display()};
      args = std::move(parsed).value();
    } else {
      args = json::Object{};
    }
    StagedWrite staged;
    ReplyHandoff handoff(sink);
    Result<Reply> reply = dispatch(method, args, staged, handoff);
    if (!reply) return {CallOutcome::Kind::Error, reply.error().display()};
    CallOutcome out{CallOutcome::Kind::Reply, std::move(reply).value().write()};
    if (!handoff.done()) handoff.before_commit(out.text);
    staged.install(store_);
    return out;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    return panic_outcome(e.what());
  } catch (...) {
    if (handling_forced_unwind()) throw;  // the thread is being ended (see ReplySink): its unwinding goes on
    return panic_outcome("unknown internal failure");
  }
}

json::Value Engine::stats() const {
  json::Object out;
  {
    std::shared_lock store_lock(store_mu_);
    out.push_unique("atfs", static_cast<std::uint64_t>(store_.atfs.size()));
    out.push_unique("nodes", static_cast<std::uint64_t>(store_.graph().nodes.size()));
    out.push_unique("edges", store_.graph().edge_count);
    out.push_unique("blocks", static_cast<std::uint64_t>(store_.graph().blocks.size()));
    out.push_unique("vocabulary", static_cast<std::uint64_t>(store_.index().vocab.size()));
  }
  out.push_unique("keth_loaded", false);
  // The models are read after the store lock is let go of, so that no slot or decider lock is taken
  // inside it and a model whose last handle this call holds is not released inside it. The handles
  // are copied out of their slots first: the reply is built with no slot lock held.
  if (const std::shared_ptr<decide::Decider> decider = decider_.get()) {
    out.value_at(5) = true;  // "keth_loaded" keeps its sixth place
    out.push_unique("system1", decider->stats().to_json());
    out.push_unique("experience_cases", decider->experience_cases());
    const decide::ModelInfo model = decider->model_info();
    json::Object keth;
    keth.push_unique("dir", std::string(model.dir));
    keth.push_unique("encoder", std::string(model.encoder));
    keth.push_unique("english_only", model.english_only);
    out.push_unique("keth", std::move(keth));
  }
  if (const std::shared_ptr<embedder::Embedder> embedder = embedder_.get()) {
    json::Object section;
    section.push_unique("dir", embedder->dir());
    section.push_unique("max_len", embedder->cfg().max_seq_length);
    out.push_unique("embedder", std::move(section));
  }
  return out;
}

void Engine::clear(StagedWrite& staged) {
  staged.lock = std::unique_lock(store_mu_);
  staged.store.emplace(store_.emptied());
}

void close_for_exit() {
  parallel::close_pool_for_exit();
  runtime::close_onnx_runtime_for_exit();
}

}  // namespace selvarin::engine
