// Where a call's reply goes before the call changes the engine.
//
// A caller of `Engine::call_json` may give a sink. The engine hands it the finished reply text
// exactly once, right before the call changes anything (installs a new memory, stores answers or
// experience, adds to the counters, swaps a model), so that what the caller makes of the reply
// (the binding: a Python str) is made while a failure still leaves the engine as it was. A sink
// that cannot take the reply returns false: the call then fails as out of memory, with nothing
// changed. A read-only call hands its reply over at its end.
//
// `take` may run with engine locks held, so it must never wait for anything that waits for the
// engine. It is not noexcept: the binding's sink takes the interpreter lock back, and an
// interpreter that begins to finalize while the thread waits for that lock ends the thread right
// there by unwinding it (CPython 3.10 to 3.13; 3.14 parks the thread there instead, with the locks
// the call holds: see binding/interpreter_exit.h).
#pragma once

#include <string_view>

namespace selvarin::engine {

class ReplySink {
 public:
  virtual bool take(std::string_view reply) = 0;

 protected:
  ~ReplySink() = default;
};

// One call's handing over of its reply: handlers that change the engine in place call
// `before_commit` with their reply text just before the change; `call_json` does it for the rest.
class ReplyHandoff {
 public:
  explicit ReplyHandoff(ReplySink* sink) noexcept : sink_(sink) {}

  // Gives `reply` to the sink (without one, only notes that it is done). Throws std::bad_alloc
  // when the sink cannot take it, so the call fails like any allocation before its commit.
  void before_commit(std::string_view reply);
  bool done() const noexcept { return done_; }
  // `before_commit` as a callable, for the hooks of the decider's methods.
  auto hook() noexcept {
    return [this](std::string_view reply) { before_commit(reply); };
  }

 private:
  ReplySink* sink_;
  bool done_ = false;
};

}  // namespace selvarin::engine
