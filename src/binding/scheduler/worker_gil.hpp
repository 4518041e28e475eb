// The GIL as the pool's worker threads hold it: taken for a Python task and
// kept into the next one, given back when the worker runs out of work.
#pragma once

namespace quelm_binding {

// On a pool worker: holds the GIL on return (taking it, and the thread's
// interpreter state, if not held yet) and drops deferred references.
// False, without the GIL, once the interpreter is ending: the task is not
// to run.
[[nodiscard]] bool take_worker_gil();

// After a task: gives the GIL back if this worker has kept it too long.
void yield_worker_gil_if_held_long() noexcept;

// At interpreter exit, GIL held: from now on no worker enters the
// interpreter, and this returns once every worker inside has left it (its
// task finished). The GIL is released meanwhile.
//
// Why: a worker that asked for the GIL once the interpreter finalizes is
// ended by it on the spot, and its native frames unwind without the GIL,
// dropping Python references they hold; the interpreter's own collection,
// running at the same time, then meets freed objects.
void end_python_workers();

// At the module's creation: has end_python_workers run at interpreter exit
// (an atexit function, so after the ones registered later, such as the
// executors' waiting shutdown).
void end_python_workers_at_exit();

}  // namespace quelm_binding
