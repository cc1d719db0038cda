// CoreError: the one error type of the engine's fallible operations.
//
// Five kinds with fixed display texts; the Python boundary raises the display text as ValueError.
// Every subsystem returns `Result<T>` (a T or a CoreError). Exceptions are reserved for broken
// internal invariants, which the binding turns into its panic exception, and for running out of
// memory: any allocation may throw std::bad_alloc, so it is not turned into a value where it
// happens but unwinds to the engine's call boundary, which reports it once (MemoryError).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/invariant.h"

namespace selvarin {

class CoreError {
 public:
  enum class Kind : std::uint8_t { InvalidInput = 0, ModelNotLoaded = 1, Model = 2, Io = 3, Json = 4 };

  static CoreError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text), 0}; }
  static CoreError model_not_loaded() { return {Kind::ModelNotLoaded, {}, 0}; }
  static CoreError model(std::string text) { return {Kind::Model, std::move(text), 0}; }
  // An operating-system I/O failure: `os_code` is errno; its text is the OS's description.
  static CoreError io_os(int os_code);
  // An I/O failure that carries no OS code: shown with its own text only.
  static CoreError io(std::string text) { return {Kind::Io, std::move(text), 0}; }
  // An I/O failure of the file at `path`: the same text followed by ": " and the path, shortened
  // as every quoted value (core/quote.h).
  CoreError about_file(std::string_view path) const;
  // `message` is the JSON reader's full message (with its position suffix when it has one).
  static CoreError json(std::string message) { return {Kind::Json, std::move(message), 0}; }

  Kind kind() const noexcept { return kind_; }
  // The payload text: the message for InvalidInput/Model/Json, the description for Io.
  const std::string& text() const noexcept { return text_; }
  int os_code() const noexcept { return os_code_; }

  // "invalid input: …", "model not loaded: call load_keth first", "model error: …",
  // "io error: … (os error N)" (with ": {path}" after it when the error is about a file),
  // "json error: …".
  std::string display() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind k, std::string t, int code) : kind_(k), text_(std::move(t)), os_code_(code) {}

  Kind kind_;
  std::string text_;
  int os_code_;
};

template <class T>
using Result = Expected<T, CoreError>;
using Status = Expected<void, CoreError>;

}  // namespace selvarin
