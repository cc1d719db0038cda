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
// The thread that closed the gate passes it all the same, until it reopens it: code run by the fork
// itself, before it or after it, may make engine calls on that thread, and waiting there would wait
// for the fork's own end. Such a call is safe: it ends before the fork goes on, so it holds nothing
// across it, and every other call has left or waits at the gate holding nothing. That code may also
// fork once more: the closing thread closes the gate again on top of its own closing, and only the
// matching last reopening opens it.
//
// Every child of a fork starts with the gate open and nobody inside or waiting (the threads that
// were have no copy there), before any code of the child runs: a thread that the child's first code
// starts may call an engine at once.
//
// A fork that a host's exit abandons (the host ends or parks for good every thread but its exiting
// one, the forking thread among them, wherever it is in its fork) never reopens the gate. Once that
// is so, the host's test (`set_abandoned_forks_test`) says it on the exiting thread, whose calls
// then pass a gate that another thread holds: no fork of another thread can come any more, so
// there is nothing left to hold them back for.
//
// Whoever forks must not hold anything that a call in flight waits for while it closes the gate;
// for the binding that is the interpreter lock, which a call takes to hand its reply over (see
// ReplySink). Passing an open gate costs two atomic additions and no system call.
//
// Locks: the gate is itself the outermost lock of the process's order (engine.h). Its words are
// futex words, not pthread objects: `close` waits for the calls inside and for a fork of another
// thread to reopen, a call waits for the reopening; nothing else is taken inside the gate's own
// code, nor by the host's test of an abandoned fork, which a held-back call runs.
#pragma once

namespace selvarin::engine::fork_gate {

// Has every later fork's child open the gate anew as fork creates it (a pthread_atfork child
// handler), before the child's own code runs. Called once, before the first `close`; false when the
// handler could not be registered (the C library is out of memory).
bool open_in_every_child() noexcept;

// Waits for the engine calls in flight to end and keeps new ones from starting, but for those of the
// calling thread, until `reopen`. Forks from several threads at once take turns here; the one whose
// turn it is holds the gate, and only its calls pass. A thread that holds the gate already closes it
// once more without waiting (a fork made by its own fork's hooks).
void close() noexcept;
// Undoes the calling thread's latest `close`; the last lets the waiting calls in. In the child of a
// fork, where the gate is open already, and on any thread that does not hold the gate, it does
// nothing.
void reopen() noexcept;

// Whether every fork under way on another thread than the caller is abandoned for good (see
// above): the host's test, run on the calling thread; must not wait or fail.
using AbandonedForksTest = bool (*)() noexcept;
// Sets the test that the calls held back by another thread's fork ask (none: never). Once per
// process, before the first fork.
void set_abandoned_forks_test(AbandonedForksTest test) noexcept;

// Holds the gate open for one engine call or construction; while the gate is closed, waits for its
// reopening unless the calling thread closed it, or the closer's fork is abandoned.
class Pass {
 public:
  Pass() noexcept;
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
};

}  // namespace selvarin::engine::fork_gate
