// The sentence embedder: texts in, unit-length vectors of 32-bit floats out.
//
// An embedder directory holds "embedder_config.json" (`Cfg`), "tokenizer.json" and "model.onnx", an
// encoder with the int64 inputs "input_ids", "attention_mask", "token_type_ids" of shape [B, L] and
// the float output "last_hidden_state" of shape [B, L, H]. `embed` encodes every text with special
// tokens (truncated to `max_seq_length` tokens, never padded by the tokenizer), groups the texts by
// token count into batches of at most 64 rows padded with zeros to their own longest row, runs the
// model once per batch, averages each row's hidden vectors over its tokens and scales the average to
// length 1 (a text without tokens gets the zero vector). The results come back in input order.
//
// Lifecycle: built whole by `Embedder::load` and never changed afterwards; shared by reference-
// counted handle between the engine, the store and the decider, and released with its last handle
// (session first, then tokenizer, then directory text).
//
// Thread safety: `embed` may be called from any number of threads at once. Encoding, padding and
// pooling run unlocked; each batch holds the session mutex for its model run (inside it only the
// session's own: its runner's hand-over and the runtime's exit gate), so concurrent calls interleave
// batch by batch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/poisonable_lock.h"
#include "json/reader.h"
#include "memory/text_embedder.h"

namespace selvarin::runtime {
class Session;
}
namespace selvarin::tokenizer {
class Tokenizer;
}

namespace selvarin::embedder {

// The contents of "embedder_config.json".
struct Cfg {
  std::uint64_t max_seq_length = 0;  // truncation length of the tokenizer, special tokens included

  // Reads the text of the file: an object with the required member `max_seq_length` (other members
  // are skipped) or an array holding exactly that one value; only JSON white space may follow.
  static json::Result<Cfg> from_json(std::string_view text);
};

class Embedder final : public memory::TextEmbedder {
 public:
  // Loads the directory: the configuration file (`CoreError::Io` when it cannot be read as UTF-8
  // text or the path holds a NUL byte, `CoreError::Json` when it is no valid `Cfg`), the tokenizer
  // (`CoreError::Model` "tokenizer: {}"), then the session of "model.onnx" with `intra_threads` (0:
  // the runtime's own count; runtime failures are `CoreError::Model`), warmed up on a one-token row. ONNX Runtime must already be initialised (`ensure_onnx_runtime`). `dir` is
  // used as given, the file names joined to it by `join_path` (core/file.h).
  static Result<std::shared_ptr<Embedder>> load(const std::string& dir, std::uint64_t intra_threads);

  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;
  ~Embedder() override;

  // One vector per text, in input order. An empty list returns at once without touching the model.
  // Fails with `CoreError::Model`: "tokenize: {}" for the first text the tokenizer refuses, the
  // runtime's message for a failed run, "embedder lock poisoned" once a run has failed by a broken
  // invariant while it held the session, or a message of ours when the model's "last_hidden_state" is missing
  // or too small for the batch.
  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) const override;

  const std::string& dir() const noexcept { return dir_; }
  const Cfg& cfg() const noexcept { return cfg_; }

 private:
  Embedder(std::string dir, Cfg cfg, std::unique_ptr<tokenizer::Tokenizer> tokenizer,
           std::unique_ptr<runtime::Session> session);

  // Declaration order is the reverse of the release order.
  std::string dir_;
  Cfg cfg_;
  std::unique_ptr<tokenizer::Tokenizer> tokenizer_;
  // Guards runs of session_, held for one batch's run; poisoned when a run failed by anything but
  // running out of memory.
  PoisonableLock<std::mutex> session_lock_{"embedder lock poisoned"};
  // The hidden size of the first good output (0 before it), guarded by session_lock_: vectors of
  // another size would not be comparable with the ones already handed out.
  mutable std::size_t hidden_size_ = 0;
  std::unique_ptr<runtime::Session> session_;
};

}  // namespace selvarin::embedder
