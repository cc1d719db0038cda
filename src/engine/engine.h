// The Engine: the one object behind the Python class `Engine`.
//
// It owns the configuration (fixed at construction) and the memory (`Store`, behind the store
// reader-writer lock), and holds the two loaded models as shared handles in two slots, each behind
// its own reader-writer lock. `call_json` is the whole request path: parse the argument text,
// dispatch on the method name, run the handler, write the reply.
//
// The lock order of the whole process, outermost first. A thread holding one of these takes only
// locks further down, and of those only the ones named with it; what each lock guards is said where
// it lives.
//   1. The fork gate (fork_gate.h): held shared for a whole call or construction; the fork hook
//      closes it holding nothing of ours (it lets the interpreter lock go while it waits, and takes
//      it back, 8, with the gate closed). Until the fork is done a call of the forking thread
//      passes it as well (it takes the locks below like any call, with no other call inside to
//      hold them), and a fork that thread's hooks make closes it again without waiting. Once the
//      interpreter finalizes on another thread, the fork is abandoned where it stands and the
//      exiting thread's calls pass too. A child of a fork finds it open, as fork creates it.
//   2. The store lock: shared for reads, exclusive for a write until its new memory is installed.
//      Inside it: the topology cache's lock (3); the store's embedder, run (5) over the functions a
//      write adds; `load_embedder`'s new embedder, run over all of them, and the decider's
//      `embedder` lock (4), to switch the decider with the store; the handle of an earlier
//      embedder let go of there, after overlapping loads the model's last, whose release (5) then
//      happens inside; pool loops and the JSON writer's shelf (7); the interpreter lock (8), as a
//      write or `load_embedder` hands its reply over.
//   3. The topology cache's lock (memory/store.h), inside the store lock only: a search holds it
//      over the first build of the topology, which runs pool loops and writes JSON (7).
//   4. The decider's locks, in the order of their map in system1/decide/decider.h (`learner`, then
//      a table, then `embedder`; `cache`, `stats` and `option_vectors` alone). Inside them only
//      leaves (7), and inside `learner` alone the interpreter lock, as a learn hands its reply over.
//      No decider lock is held while a model runs or is released: 4 and 5 never nest.
//   5. A model's locks (system1/runtime), in this order: its session lock (a keth model's or an
//      embedder's), over one batch's run; its runner's hand-over lock (the turn, then the runner's
//      state), held while the caller waits for the runner's thread to run the job it handed over,
//      which is how a session is created and released, and how a run is made from a thread not
//      yet warm for the session when memory is short (a cold thread whose address-space probe of
//      64 MiB succeeds runs the session itself, runner.h); the runtime's exit gate, which every
//      call a session makes into ONNX Runtime passes, and which admits or refuses without waiting
//      (its first use sets up a function-local static, 7); inside the gate, the shared
//      environment's lock, which the runner's thread takes at every session's creation (the
//      environment is made inside it while there is none). A load passes the loader's once-flag,
//      inside which the location runs (it may start a Python process and wait for it), the library
//      is opened and its version read, and the exit gate's first closing is registered. A
//      session's creation passes the loader's second once-flag (`api_once`) before it hands over,
//      inside which the process's first creation fetches the runtime's API table; once made, the
//      process's first session registers the gate's second closing behind a once-flag of its own
//      (exit_gate.h). These calls of the loader into ONNX Runtime (`dlopen` and `dlclose`,
//      `OrtGetApiBase`, the version, `GetApi`) pass no gate: they run before any session's pass
//      (the first makes the gate, unless a closing for the host's exit did), and a closing does not
//      hold them back. Nothing of the engine's is taken inside any of these. A runner's thread
//      takes no engine lock and never the interpreter lock: it only runs the runtime's work it is
//      handed. Closing the exit gate as the process exits waits for the calls inside, which wait
//      for nothing of ours but the environment's lock.
//   6. A slot lock (decider, embedder): only to copy or swap the handle, with no other engine lock
//      held (see Slot); nothing inside.
//   7. Leaves, taken inside any of the above with no lock of ours inside them: the JSON writer's
//      shelf lock, inside which a buffer only changes hands; the one-time set-up of a function-local
//      static (the exit gate's registers a fork handler with the C library); a pool loop's
//      first-failure once-flag, inside which a failing chunk stores its exception; the pool's
//      start-up once-flag, held while the start-up starts and joins its probe threads, makes the
//      pool's arena and waits on a task group whose tasks, run by the new workers and the starting
//      thread, take nothing and wait for one another for at most a second; the pool's exit gate,
//      which a loop and the start pass without waiting (its closing as the process exits waits for
//      the loops inside, holding nothing). A pool loop may run inside any lock, as its chunks take
//      no lock of ours but these leaves (core/parallel.h).
//   8. The interpreter lock, taken last, and by the binding only: by a call's reply sink, inside
//      the store lock (a write, `load_embedder`) or `learner` (a learn), never inside 3, 5, 6 or 7;
//      by the fork hook, inside the closed gate (1) and nothing else. Once the interpreter
//      finalizes, another thread than the exiting one no longer takes it: a call's sink refuses the
//      reply, and the call waits for the process's end holding nothing of ours; the fork hook waits
//      so too, with the gate closed. A thread that found the interpreter not yet finalizing may
//      meet its finalizing as it takes the lock: CPython 3.10 to 3.13 end it by unwinding, which
//      lets go of every lock on the way, but 3.14 parks it for ever with what it holds, the store
//      lock or `learner` among them (binding/interpreter_exit.h).
// So no call waits for an engine lock while it holds the interpreter lock: every call runs with it
// released. The one engine code run with it held is an engine's release (the type's deallocation,
// or an engine built for an object that could not be made): it takes no gate and meets no call on
// that engine (each call holds a reference), but dropping a model's last handle releases the
// model's session on its runner's thread (5): the release waits for that thread and then joins it.
// That wait ends because neither the runner's thread nor a holder of its hand-over lock ever waits
// for the interpreter lock (8 is never taken inside 5).
// The store lock ignores a holder's abnormal failure; a slot lock does not (see Slot).
//
// Thread safety: every public member may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "engine/config.h"
#include "engine/reply_sink.h"
#include "engine/slot.h"
#include "ingest/atf.h"
#include "json/value.h"
#include "memory/store.h"
#include "query/context.h"

namespace selvarin::decide {
class Decider;
struct DecideOptions;
}  // namespace selvarin::decide
namespace selvarin::embedder {
class Embedder;
}

namespace selvarin::engine {

struct GroundStyle;

// What one call produced: the reply text, a CoreError's display text, running out of memory, or a
// broken invariant.
//
// Running out of memory is the one failure that is not a CoreError value: any allocation may throw
// `std::bad_alloc`, so it travels as that exception to the call boundary, which turns it into an
// OutOfMemory outcome (the binding raises MemoryError). Writes build their new state aside and
// install it only once the reply is written, so the engine is exactly as before such a failure.
struct CallOutcome {
  enum class Kind { Reply, Error, Panic, OutOfMemory };
  Kind kind = Kind::Reply;
  std::string text;
};

// A write's new memory. Its handler builds the new store aside under the store's write lock and
// stages it here; `call_json` installs it (a move that cannot fail) only once the reply text is
// written and handed over, and the lock is let go after that. A write that fails at any point, out
// of memory included, therefore leaves the memory exactly as it was.
struct StagedWrite {
  std::unique_lock<std::shared_mutex> lock;
  std::optional<memory::Store> store;

  void install(memory::Store& target) noexcept {
    if (store) target = std::move(*store);
  }
};

// A method's reply: a JSON value that the call boundary writes as compact text, or reply text that
// a handler wrote itself. The decision methods reply with text: their cached answers are kept as
// text and spliced in unparsed, so a reply never goes text → tree → text.
class Reply {
 public:
  // A tree is a reply as it is.
  Reply(json::Value tree) : body_(std::in_place_index<0>, std::move(tree)) {}
  static Reply text(std::string text) { return Reply(std::in_place_index<1>, std::move(text)); }
  // The reply text: the tree written compactly, or the text as it is.
  std::string write() &&;

 private:
  Reply(std::in_place_index_t<1>, std::string text) : body_(std::in_place_index<1>, std::move(text)) {}
  std::variant<json::Value, std::string> body_;
};

class Engine {
 public:
  // Reads the configuration text (blank: the defaults) and builds the engine (`Engine::new`).
  static Result<Engine> create(std::string_view config_text);
  static Result<Engine> from_config(VondConfig config);
  // `create` for the Python constructor: builds into `out`, or fills `failure` (a broken
  // invariant becomes a Panic outcome). Returns whether `out` holds the engine.
  static bool construct(std::string_view config_text, std::optional<Engine>& out, CallOutcome& failure) noexcept;

  // Moving is only for handing a freshly built engine to its owner; the locks start free.
  Engine(Engine&& other) noexcept;
  Engine& operator=(Engine&&) = delete;
  ~Engine();

  // The call boundary: parse `args_json`, dispatch, write the reply and hand it to `sink` (when
  // given) before anything is changed; the outcome's text is the reply all the same. Throws
  // nothing but the unwinding of a thread that the sink's side ends (see ReplySink), which passes
  // through untouched.
  CallOutcome call_json(std::string_view method, std::string_view args_json, ReplySink* sink = nullptr);

  // The dispatcher (dispatch.cpp): routes one method with its parsed argument value, reading and
  // checking the arguments in the method's order, and runs its handler. A write stages its new
  // memory in `staged`; a handler that changes the engine in place hands its reply over through
  // `handoff` first. Document texts are moved out of `args`, not copied.
  Result<Reply> dispatch(std::string_view method, json::Value& args, StagedWrite& staged, ReplyHandoff& handoff);

  // ---- handlers (the dispatcher has checked their arguments) --------------------------------
  json::Value stats() const;
  void clear(StagedWrite& staged);
  // The writes stage the new memory (see StagedWrite).
  Result<json::Value> ingest(std::string text, ingest::Format format, std::string source, StagedWrite& staged);
  Result<json::Value> ingest_batch(std::vector<ingest::IngestDocument> docs, StagedWrite& staged);
  json::Value query(std::string_view q, std::uint64_t k) const;
  json::Value context(std::string_view q, std::uint64_t k, std::uint64_t max_chars) const;
  json::Value density() const;
  json::Value ensure_density(StagedWrite& staged);
  json::Value traverse(std::string_view start, std::uint64_t hops, std::uint64_t limit) const;
  json::Value snapshot() const;
  Result<json::Value> restore(const json::Value& snapshot, StagedWrite& staged);
  json::Value fastmemory_search(std::string_view q) const;

  // Model loading (model_handlers.cpp). Loads run with no engine lock held; installing takes the
  // slot's lock only to swap the handle (load_embedder also the store lock, see there).
  // `before_install`, when given, runs once the model is built, before anything is switched.
  Status load_keth(const std::string& dir, const LoadOptions& options,
                   const std::function<void()>& before_install = {});
  Status load_embedder(const std::string& dir, const LoadOptions& options,
                       const std::function<void()>& before_install = {});
  // The vectors of the loaded embedder for `texts`, as nested arrays of numbers (32-bit components
  // widened exactly); "no embedder loaded: call load_embedder" when the slot is empty.
  Result<json::Value> embed_text(std::vector<std::string> texts) const;

  // Decision handlers (decision_handlers.cpp). Each copies the decider handle under the slot's
  // shared lock and lets go of the lock before the decider works.

  // The loaded decider, or ModelNotLoaded.
  Result<std::shared_ptr<decide::Decider>> require_decider() const;
  // `decide`: the loaded decider's reply for one state, as JSON text (ModelNotLoaded when none is
  // loaded). Each decision handler hands its reply over through `handoff` before the decider
  // stores or counts anything.
  Result<std::string> decide(const json::Value& state, const json::Value& questions,
                             const decide::DecideOptions& options, ReplyHandoff& handoff) const;
  // `learn` on `decider`, then, when `calibrate` is not 0, its calibration with that many states
  // under "calibration"; the reply as compact JSON text.
  static Result<std::string> learn(decide::Decider& decider, std::span<const json::Value> states,
                                   std::span<const json::Value> labels, const json::Value& questions,
                                   std::uint64_t calibrate, ReplyHandoff& handoff);
  // Retrieves memory for the state (the store lock shared, only over the context build), attaches
  // it as `style` says, decides on the grounded state with the loaded decider (fetched only after
  // the retrieval) and adds the retrieval report "memory" after the reply's last member.
  Result<std::string> decide_with_memory(const json::Value& state, const json::Value& questions,
                                         const decide::DecideOptions& options,
                                         std::optional<std::string_view> query_text, std::uint64_t k,
                                         std::uint64_t max_chars, const GroundStyle& style,
                                         ReplyHandoff& handoff) const;

  const VondConfig& config() const noexcept { return config_; }

 private:
  explicit Engine(VondConfig config);

  // The embedding of one query text through the store's embedder, computed with no lock held.
  std::optional<std::vector<float>> query_vector(std::string_view text) const;
  // The context text and query result for `q`: the query vector first with no lock held, then the
  // store lock shared only over the context build.
  query::ContextResult retrieve_context(std::string_view q, std::uint64_t k, std::uint64_t max_chars) const;
  // Ingestion under the store's write lock, then the density pass when configured.
  Result<json::Value> ingest_documents(const std::vector<ingest::IngestDocument>& docs, bool batch,
                                       StagedWrite& staged);

  // Fields in release order: store, configuration, decider handle, embedder handle.
  mutable std::shared_mutex store_mu_;  // guards store_; writers: ingestion, clear, restore, density pass
  memory::Store store_;
  VondConfig config_;
  Slot<decide::Decider> decider_{"decider"};
  Slot<embedder::Embedder> embedder_{"embedder"};
};

// Vectors as nested arrays of numbers, each 32-bit component widened exactly (non-finite: null).
json::Value vectors_to_json(const std::vector<std::vector<float>>& vectors);

// For the host's exit, once its own code has ended and before the C library's exit functions run:
// model calls on other threads that are inside ONNX Runtime finish, and later ones fail, so that
// none runs against the runtime's static objects while they are destroyed; likewise the loops on
// the thread pool finish, and later ones run on their callers' threads. Idempotent.
void close_for_exit();

}  // namespace selvarin::engine
