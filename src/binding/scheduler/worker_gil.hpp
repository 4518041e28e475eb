// The GIL as the pool's worker threads hold it: taken for a Python task and
// kept into the next one, given back when the worker runs out of work.
#pragma once

namespace quelm_binding {

// On a pool worker: holds the GIL on return (taking it, and the thread's
// interpreter state, if not held yet) and drops deferred references.
void take_worker_gil();

// After a task: gives the GIL back if this worker has kept it too long.
void yield_worker_gil_if_held_long() noexcept;

}  // namespace quelm_binding
