// The gate between engine calls and fork.
//
// fork copies only the forking thread, and every lock as it was at that moment: a lock that another
// thread held inside an engine call stays held for ever in the child. So a fork first closes the
// gate, which waits for the engine calls in flight to end and holds back new ones, and the child
// finds every engine lock free. One gate serves the whole process: every engine call (and every
// construction of an engine) passes it, whichever engine it is on.
//
// The gate prefers the fork: once a fork waits, no call enters until it is done, so a steady stream
// of calls cannot hold a fork off. Calls never pass the gate twice at once on one thread (nothing
// inside an engine call makes another), so a call that already passed never waits behind a fork.
//
// The thread that closed the gate passes it all the same, until `reopen` (in the child until
// `reset_in_child`, the forking thread being the child's one thread): code run by the fork itself,
// before it or after it, may make engine calls on that thread, and waiting there would wait for
// the fork's own end. Such a call is safe: it ends before the fork goes on, so it holds nothing
// across it, and every other call has left or waits at the gate holding nothing.
//
// Whoever forks must not hold anything that a call in flight waits for while it closes the gate;
// for the binding that is the interpreter lock, which a call takes to hand its reply over (see
// ReplySink). Passing an open gate costs two atomic additions and no system call.
#pragma once

namespace selvarin::engine::fork_gate {

// Waits for the engine calls in flight to end and keeps new ones from starting, but for those of the
// calling thread, until `reopen` (in the process that forked) or `reset_in_child` (in the new
// process). Forks from several threads at once take turns here; the one whose turn it is holds the
// gate, and only its calls pass.
void close() noexcept;
// Lets the waiting calls in, in the process that closed the gate.
void reopen() noexcept;
// In the child of a fork made with the gate closed: the gate is open and nobody is inside or waiting
// (the threads that were have no copy here).
void reset_in_child() noexcept;

// Holds the gate open for one engine call or construction; while the gate is closed, waits for its
// reopening unless the calling thread closed it.
class Pass {
 public:
  Pass() noexcept;
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
};

}  // namespace selvarin::engine::fork_gate
