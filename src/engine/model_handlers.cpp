// Model loading: `load_keth` and `load_embedder` (also run by construction), and `embed_text`.
//
// A load builds the whole model before it touches the engine, so a failed load changes nothing; a
// new decision model becomes a new Decider, which takes the embedder the slot holds at that moment.
//
// Installing an embedder recomputes the store's dense rows on a copy of the store under the store's
// write lock; only when that copy is complete are the decider and the store switched over, by steps
// that cannot fail, so running out of memory part-way leaves every holder as it was. The decider handle is
// copied out of its slot before the store lock is taken and the embedder slot is swapped after it is
// released, so no slot lock is ever held with the store lock (nor anywhere else in the engine). The
// price is that two overlapping loads may leave different embedders in the three holders, which only
// a later load would even out; then the handle the decider or the store lets go of inside the store
// lock may be an earlier embedder's last, and its release waits there for that model's thread,
// which takes no lock of ours (see the lock order in engine.h).
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "engine/engine.h"
#include "system1/decide/decider.h"
#include "system1/embedder/embedder.h"
#include "system1/runtime/keth_model.h"
#include "system1/runtime/runtime.h"

namespace selvarin::engine {

Status Engine::load_keth(const std::string& dir, const LoadOptions& options,
                         const std::function<void()>& before_install) {
  const runtime::KethLoadOptions keth_options{options.model_file, options.intra_threads, options.ort_dylib,
                                              options.max_rows_per_pass};
  SELVARIN_TRY(runtime::KethModel model, runtime::KethModel::load(dir, keth_options));
  auto decider = std::make_shared<decide::Decider>(std::move(model));
  // The new decider starts with whatever embedder the slot holds now.
  decider->set_embedder(embedder_.get());
  if (before_install) before_install();
  decider_.set(std::move(decider));
  return {};
}

Status Engine::load_embedder(const std::string& dir, const LoadOptions& options,
                             const std::function<void()>& before_install) {
  SELVARIN_TRY_VOID(runtime::ensure_onnx_runtime(options.ort_dylib));
  // Reads "embedder_config.json", loads "tokenizer.json" with truncation and no padding, and builds
  // the session of "model.onnx" (never `model_file`) with `intra_threads`.
  SELVARIN_TRY(std::shared_ptr<embedder::Embedder> handle, embedder::Embedder::load(dir, options.intra_threads));

  const std::shared_ptr<decide::Decider> decider = decider_.get();
  {
    std::unique_lock lock(store_mu_);
    memory::Store next = store_;
    next.set_embedder(handle);  // clears the dense cache and embeds every function node
    if (before_install) before_install();
    if (decider) decider->set_embedder(handle);
    store_ = std::move(next);  // the same move a staged write installs with
  }
  embedder_.set(std::move(handle));
  return {};
}

Result<json::Value> Engine::embed_text(std::vector<std::string> texts) const {
  const std::shared_ptr<embedder::Embedder> handle = embedder_.get();
  if (!handle) return unexpected(CoreError::model("no embedder loaded: call load_embedder"));
  SELVARIN_TRY(std::vector<std::vector<float>> vectors, handle->embed(texts));
  return vectors_to_json(vectors);
}

json::Value vectors_to_json(const std::vector<std::vector<float>>& vectors) {
  json::Array out;
  out.reserve(vectors.size());
  for (const std::vector<float>& vector : vectors) {
    json::Array row;
    row.reserve(vector.size());
    for (float component : vector) row.emplace_back(component);  // widened exactly
    out.emplace_back(std::move(row));
  }
  return json::Value(std::move(out));
}

}  // namespace selvarin::engine
