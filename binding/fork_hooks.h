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
//
// A fork under way as the interpreter finalizes on another thread never ends: its thread is ended
// or parked as it takes the interpreter lock back, wherever it is (in the module's hook, in another
// hook, or about to fork), and the gate stays closed. The gate then lets the exiting thread's calls
// through (fork_gate.h, with this module's test of the exit, interpreter_exit.h), the only calls
// that can still come.
#pragma once

namespace selvarin::binding {

// Registers the hooks with `os.register_at_fork`, the child's opening with the C library, and the
// gate's test of an abandoned fork. Once per process: they serve every engine of the process, and a
// second set of hooks would only close the gate a second time at every fork.
int register_fork_hooks();

}  // namespace selvarin::binding
