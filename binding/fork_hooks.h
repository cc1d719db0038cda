// The module's at-fork hooks: fork waits for the engine calls in flight and holds new ones back
// until it is done (engine/fork_gate.h), so a child never inherits an engine lock held by a thread
// it does not have.
//
// Other code's at-fork hooks run on the forking thread too, some of them while the gate is closed
// (`before` hooks registered before the import run after ours, `after_in_parent` ones before ours):
// the engine calls they make pass the gate, since the thread that closed it is let through, and a
// fork they make closes it once more on that thread. The child opens the gate as fork creates it,
// before any `after_in_child` hook runs, so the threads such a hook starts may call an engine.
//
// The closing and the reopening are `os.register_at_fork` hooks, not pthread_atfork handlers: fork
// runs the latter with the interpreter lock held, while a call in flight may need that lock to hand
// its reply over (see ReplySink) before it can end. The child's opening needs no lock and is one.
#pragma once

namespace selvarin::binding {

// Registers the hooks with `os.register_at_fork` and the child's opening with the C library. Once
// per process: a second set would wait for the first to reopen.
int register_fork_hooks();

}  // namespace selvarin::binding
