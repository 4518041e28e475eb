// NativeQueue: the job queue for Python code. Jobs cross as dictionaries.
//
// Locking: every call converts its arguments first, then runs the engine
// operation under the queue's lock with the GIL held. No Python code may
// run while the lock is held: it could re-enter the queue on this thread
// and deadlock, or drop the GIL to a thread that would then wait on the
// lock while holding the GIL. Results are built after the lock is
// released, except the dictionaries of a dequeue, built under it straight
// from the engine's jobs: making dicts, texts and numbers runs no Python
// code (an allocation only asks for a collection at the interpreter's next
// check) and only ever frees texts and numbers. A dequeue that waits for
// work releases the GIL first and takes the lock without it, never the
// other way round; it builds from copies once it has the GIL back.
#include "binding/queue/native_queue.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "binding/module_state.hpp"
#include "binding/queue/job_dict.hpp"
#include "binding/queue/queue_args.hpp"
#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/gil.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "queue/locked_engine.hpp"

namespace quelm_binding {

namespace {

using quelm_queue::LockedEngine;
using quelm_queue::QueueConfig;
using quelm_queue::QueueEngine;
using quelm_queue::QueueJob;

constexpr char default_queue_name[] = "default";
constexpr std::uint64_t default_dead_letter_limit = 50;
// A waiting dequeue looks for signals (Ctrl+C) at least this often.
constexpr auto signal_check_interval = std::chrono::milliseconds(100);
// A timeout this long (seconds, about 285 years) or longer waits for ever:
// the steady clock's range ends not far beyond.
constexpr double unbounded_wait_secs = 9.0e9;

PythonError duplicate_id_error(std::string_view id) {
    return raise(PyExc_ValueError,
                 "Duplicate job id '" + std::string(id) + "': a job with this id is not finished yet");
}

LockedEngine& queue_of(PyObject* self) noexcept { return unbox<LockedEngine>(self); }

// Runs op(engine) under the lock; a poisoned lock becomes RuntimeError.
template <class F>
auto locked(PyObject* self, F&& op) {
    auto result = queue_of(self).run(std::forward<F>(op));
    if (!result) throw raise(PyExc_RuntimeError, "Queue lock poisoned: " + result.error().description);
    return std::move(result).value();
}

// The constructor's and configure_queue's five settings, from a[first..].
QueueConfig config_from(std::span<PyObject*> a) {
    const std::uint64_t capacity = a[0] ? to_uint<std::uint64_t>(a[0], "capacity") : quelm_queue::default_capacity;
    const double hwm = a[1] ? to_double(a[1], "hwm_ratio") : quelm_queue::default_hwm_ratio;
    // An lwm_ratio left out follows a lower hwm_ratio down, so that a high
    // watermark of 0 alone stays a valid setting.
    const double lwm = a[2] ? to_double(a[2], "lwm_ratio")
                            : std::min(quelm_queue::default_lwm_ratio, std::clamp(hwm, 0.0, 1.0));
    check_watermark_ratios(hwm, lwm);
    const std::uint64_t retention =
        a[3] ? to_uint<std::uint64_t>(a[3], "dlq_retention") : quelm_queue::default_dlq_retention;
    const std::uint64_t ttl = a[4] ? to_uint<std::uint64_t>(a[4], "dlq_ttl_secs") : 0;
    QueueConfig config = QueueConfig::from_ratios(capacity, hwm, lwm, retention);
    config.dlq_ttl_secs = ttl;
    return config;
}

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        static const Signature sig("NativeQueue", {"capacity", "hwm_ratio", "lwm_ratio", "dlq_retention", "dlq_ttl_secs"},
                                   0);
        std::array<PyObject*, 5> a;
        sig.parse_call(args, kwargs, a);
        return make_boxed<LockedEngine>(type, config_from(a)).release();
    });
}

PyObject* configure_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig(
            "configure_queue", {"queue_name", "capacity", "hwm_ratio", "lwm_ratio", "dlq_retention", "dlq_ttl_secs"}, 2);
        std::array<PyObject*, 6> a;
        sig.parse(args, nargs, kwnames, a);
        const std::string_view name = to_str(a[0], "queue_name");
        const QueueConfig config = config_from(std::span(a).subspan(1));
        locked(self, [&](QueueEngine& engine) {
            engine.configure_queue(name, config);
            return true;
        });
        Py_RETURN_NONE;
    });
}

PyObject* enqueue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("enqueue",
                                   {"id", "queue", "job_class", "payload", "priority", "max_attempts", "retry_delay",
                                    "run_at", "trace_id", "attempts"},
                                   3);
        std::array<PyObject*, 10> a;
        sig.parse(args, nargs, kwnames, a);
        PyObject* id_object = a[0];
        // Views of the arguments, packed by the engine straight from them.
        quelm_queue::JobFields job;
        job.id = to_job_view(a[0], "id");
        job.queue = to_job_view(a[1], "queue");
        job.job_class = to_job_view(a[2], "job_class");
        job.scheduled_at = quelm_queue::now_secs();
        std::string payload_storage;
        if (a[3]) job.payload = to_payload_view(a[3], "payload", payload_storage);
        const std::string_view priority_text = a[4] ? to_str(a[4], "priority") : std::string_view("normal");
        if (a[5]) job.max_attempts = to_uint<std::uint32_t>(a[5], "max_attempts");
        if (a[6]) job.retry_delay = to_double(a[6], "retry_delay");
        if (a[7] && a[7] != Py_None) job.run_at = to_run_at(a[7], "run_at");
        if (a[8] && a[8] != Py_None) job.trace_id = to_job_view(a[8], "trace_id");
        if (a[9]) job.attempts = to_uint<std::uint32_t>(a[9], "attempts");
        // Checked after every conversion: a wrong type wins over a wrong word.
        job.priority = to_priority(priority_text);

        const auto answer = locked(self, [&](QueueEngine& engine) { return engine.enqueue(job); });
        if (!answer) throw duplicate_id_error(job.id);
        const auto outcome = answer.value().outcome;

        const QueueState& st = module_state().queue;
        PyRef result = PyRef::check(PyDict_New());
        check_status(PyDict_SetItem(result.get(), st.str_status, outcome_text_object(outcome)));
        // The id given is the id returned; a str subclass is handed back as a plain str.
        PyRef id = PyUnicode_CheckExact(id_object) ? PyRef::borrow(id_object)
                                                   : PyRef::check(PyUnicode_FromObject(id_object));
        check_status(PyDict_SetItem(result.get(), st.str_id, id.get()));
        return result.release();
    });
}

using PackedJobs = std::vector<quelm_queue::PackedJob>;

// Waits up to `seconds` (inf: no bound) for a job with the GIL released,
// looking for signals between slices.
PackedJobs dequeue_waiting(PyObject* self, const QueueNames& names, std::uint64_t count, double seconds) {
    using Clock = std::chrono::steady_clock;
    const std::vector<std::string> copies = names.copies();
    const std::vector<std::string_view> views(copies.begin(), copies.end());
    const Clock::time_point start = Clock::now();
    const std::optional<Clock::time_point> deadline =
        seconds < unbounded_wait_secs
            ? std::optional(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)))
            : std::nullopt;
    for (;;) {
        const Clock::time_point slice_end = Clock::now() + signal_check_interval;
        const Clock::time_point until = deadline ? std::min(*deadline, slice_end) : slice_end;
        auto result = [&] {
            GilRelease unlocked;
            return queue_of(self).run_until_found(
                [&](QueueEngine& engine) { return engine.dequeue(views, count); }, until);
        }();
        if (!result) throw raise(PyExc_RuntimeError, "Queue lock poisoned: " + result.error().description);
        PackedJobs jobs = std::move(result).value();
        if (!jobs.empty() || (deadline && Clock::now() >= *deadline)) return jobs;
        if (PyErr_CheckSignals() < 0) throw PythonError{};
    }
}

// The jobs waiting now, their dictionaries built under the lock (see the
// top of this file). A failure to build one is raised once the lock is
// released; the jobs are handed out all the same, as they would be if the
// list were built afterwards.
PyRef dequeue_now(PyObject* self, const QueueNames& names, std::uint64_t count) {
    boost::container::small_vector<PyRef, 64> dicts;
    std::exception_ptr failure;
    locked(self, [&](QueueEngine& engine) {
        return engine.dequeue_each(names.views(), count, [&](const quelm_queue::PackedJob& job) {
            if (failure) return;
            try {
                dicts.push_back(job_to_dict(job));
            } catch (...) {
                failure = std::current_exception();
            }
        });
    });
    if (failure) std::rethrow_exception(failure);
    PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(dicts.size())));
    for (std::size_t i = 0; i < dicts.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dicts[i].release());
    }
    return list;
}

PyObject* dequeue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("dequeue", {"queues", "count", "timeout"}, 1);
        std::array<PyObject*, 3> a;
        sig.parse(args, nargs, kwnames, a);
        const QueueNames names(a[0], "queues");
        const std::uint64_t count = a[1] ? to_uint<std::uint64_t>(a[1], "count") : 1;
        const double wait = a[2] && a[2] != Py_None ? to_wait_seconds(a[2], "timeout") : 0.0;
        if (wait > 0 && count > 0) return jobs_to_list(dequeue_waiting(self, names, count, wait)).release();
        return dequeue_now(self, names, count).release();
    });
}

// complete, fail and retry_dead_letter answer whether the job was found
// and handled.
PyObject* as_bool(bool value) noexcept { return PyBool_FromLong(value); }

// complete and retry_dead_letter: one job id in, found and handled out.
// A dead letter whose id an unfinished job has taken stays where it is.
template <const char* Function, auto Operation>
PyObject* by_job_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig(Function, {"job_id"}, 1);
        std::array<PyObject*, 1> a;
        sig.parse(args, nargs, kwnames, a);
        const std::string_view id = to_str(a[0], "job_id");
        const auto error = locked(self, [&](QueueEngine& engine) -> std::optional<quelm_queue::QueueError> {
            auto done = (engine.*Operation)(id);
            if (done) return std::nullopt;
            return done.error();
        });
        if (error == quelm_queue::QueueError::duplicate_id) throw duplicate_id_error(id);
        return as_bool(!error);
    });
}

constexpr char complete_fn[] = "complete";
constexpr char retry_dead_letter_fn[] = "retry_dead_letter";

PyObject* fail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("fail", {"job_id", "error"}, 2);
        std::array<PyObject*, 2> a;
        sig.parse(args, nargs, kwnames, a);
        const std::string_view id = to_str(a[0], "job_id");
        std::string error = to_job_text(a[1], "error");
        return as_bool(locked(self, [&](QueueEngine& engine) { return engine.fail(id, std::move(error)).ok(); }));
    });
}

// The optional queue name of size, get_dead_letter and queue_backpressure.
std::string_view queue_name_or_default(PyObject* given) {
    return given ? to_str(given, "queue_name") : std::string_view(default_queue_name);
}

PyObject* size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("size", {"queue_name"}, 0);
        std::array<PyObject*, 1> a;
        sig.parse(args, nargs, kwnames, a);
        const std::string_view name = queue_name_or_default(a[0]);
        return PyLong_FromSize_t(locked(self, [&](QueueEngine& engine) { return engine.queue_size(name); }));
    });
}

PyObject* get_dead_letter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("get_dead_letter", {"queue_name", "limit"}, 0);
        std::array<PyObject*, 2> a;
        sig.parse(args, nargs, kwnames, a);
        const std::string_view name = queue_name_or_default(a[0]);
        const std::uint64_t limit = a[1] ? to_uint<std::uint64_t>(a[1], "limit") : default_dead_letter_limit;
        const std::vector<quelm_queue::PackedJob> jobs =
            locked(self, [&](QueueEngine& engine) { return engine.get_dead_letter(name, limit); });
        return jobs_to_list(jobs).release();
    });
}

PyObject* queue_backpressure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("queue_backpressure", {"queue_name"}, 0);
        std::array<PyObject*, 1> a;
        sig.parse(args, nargs, kwnames, a);
        const std::string_view name = queue_name_or_default(a[0]);
        const auto state = locked(self, [&](QueueEngine& engine) { return engine.backpressure_state(name); });
        return Py_NewRef(state_text_object(state));
    });
}

PyObject* stats(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
        const quelm_queue::QueueStats snapshot = locked(self, [](QueueEngine& engine) { return engine.stats(); });
        return stats_to_dict(snapshot).release();
    });
}

PyObject* watermark_state(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
        const auto states = locked(self, [](QueueEngine& engine) { return engine.watermark_states(); });
        return states_to_dict(states).release();
    });
}

PyObject* promote_scheduled(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
        return PyLong_FromSize_t(locked(self, [](QueueEngine& engine) { return engine.promote_scheduled(); }));
    });
}

PyObject* purge_expired_dlq(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
        return PyLong_FromSize_t(locked(self, [](QueueEngine& engine) { return engine.purge_expired_dlq(); }));
    });
}

constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"configure_queue", as_method(configure_queue), fastcall,
     "configure_queue($self, queue_name, capacity, hwm_ratio=0.80, lwm_ratio=0.20, dlq_retention=5000, "
     "dlq_ttl_secs=0)\n--\n\n"
     "Set the capacity, watermarks and dead-letter settings of one queue, creating it if needed.\n"
     "A queue keeps the number of slots it was created with; a new capacity moves only its\n"
     "\"full\" threshold. Raises ValueError for a NaN ratio or lwm_ratio above hwm_ratio."},
    {"enqueue", as_method(enqueue), fastcall,
     "enqueue($self, id, queue, job_class, payload=..., priority=\"normal\", max_attempts=3, retry_delay=30.0, "
     "run_at=None, trace_id=None, attempts=0)\n--\n\n"
     "Add a job and return {\"status\": \"ok\"|\"backpressure\"|\"full\", \"id\": id}.\n"
     "\"backpressure\": accepted, but the queue is at its high watermark or capacity; slow down.\n"
     "\"full\": every slot is taken and the job was not kept.\n"
     "priority is \"low\", \"normal\", \"high\" or \"critical\" (ValueError otherwise). run_at (epoch\n"
     "seconds or a datetime) delays delivery. Raises ValueError when a job with the same id is\n"
     "still unfinished (waiting, delayed or handed out)."},
    {"dequeue", as_method(dequeue), fastcall,
     "dequeue($self, queues, count=1, timeout=None)\n--\n\n"
     "Hand out up to count jobs from the listed queues, highest priority first, as job dicts.\n"
     "Each job is then running until complete() or fail(). Without a timeout (or with 0) it\n"
     "returns at once, maybe with an empty list; with a timeout in seconds (math.inf: no bound)\n"
     "it waits for a job, releasing the GIL, and returns [] if none came in time."},
    {"complete", as_method(by_job_id<complete_fn, &QueueEngine::complete>), fastcall,
     "complete($self, job_id)\n--\n\n"
     "Mark a handed-out job completed; True if it was running, False otherwise."},
    {"fail", as_method(fail), fastcall,
     "fail($self, job_id, error)\n--\n\n"
     "Record a failure of a handed-out job: retried after retry_delay * 2**(attempts-1) seconds while\n"
     "attempts remain, dead-lettered after that. True if the job was running, False otherwise."},
    {"size", as_method(size), fastcall,
     "size($self, queue_name=\"default\")\n--\n\n"
     "Number of jobs waiting in a queue (not the delayed or handed-out ones)."},
    {"stats", stats, METH_NOARGS,
     "stats($self)\n--\n\n"
     "Returns {\"queues\": {name: waiting jobs}, \"processing\", \"dead_letter\", \"completed\" (kept\n"
     "history), \"scheduled\" (delayed jobs), \"watermarks\": {name: state}}."},
    {"get_dead_letter", as_method(get_dead_letter), fastcall,
     "get_dead_letter($self, queue_name=\"default\", limit=50)\n--\n\n"
     "The newest dead-lettered jobs of a queue, newest first, as job dicts (at most limit)."},
    {"retry_dead_letter", as_method(by_job_id<retry_dead_letter_fn, &QueueEngine::retry_dead_letter>), fastcall,
     "retry_dead_letter($self, job_id)\n--\n\n"
     "Move a dead-lettered job back into its queue with attempts reset. True if it moved; False\n"
     "if no dead letter has that id or its queue is full. Raises ValueError when an unfinished\n"
     "job has taken its id meanwhile."},
    {"watermark_state", watermark_state, METH_NOARGS,
     "watermark_state($self)\n--\n\n"
     "Returns {\"queue_name\": \"normal\"|\"high\"|\"full\", \xe2\x80\xa6} for every known queue."},
    {"promote_scheduled", promote_scheduled, METH_NOARGS,
     "promote_scheduled($self)\n--\n\n"
     "Move delayed jobs whose time has come into their queues; returns how many moved.\n"
     "dequeue() does this by itself."},
    {"purge_expired_dlq", purge_expired_dlq, METH_NOARGS,
     "purge_expired_dlq($self)\n--\n\n"
     "Prune TTL-expired entries from all dead-letter queues.\n"
     "Returns the number of entries removed."},
    {"queue_backpressure", as_method(queue_backpressure), fastcall,
     "queue_backpressure($self, queue_name=\"default\")\n--\n\n"
     "Returns the backpressure state for a single queue."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char class_doc[] =
    "NativeQueue(capacity=65536, hwm_ratio=0.80, lwm_ratio=0.20, dlq_retention=5000, dlq_ttl_secs=0)\n--\n\n"
    "High-performance, channel-backed priority queue exposed to Python.\n"
    "\n"
    "Constructor parameters\n"
    "----------------------\n"
    "capacity : int\n"
    "    Hard channel capacity per queue. Default 65536.\n"
    "hwm_ratio : float\n"
    "    High-watermark as a fraction of capacity. Default 0.80.\n"
    "lwm_ratio : float\n"
    "    Low-watermark as a fraction of capacity. Default 0.20.\n"
    "dlq_retention : int\n"
    "    Maximum entries kept in each dead-letter queue. Default 5000.\n"
    "dlq_ttl_secs : int\n"
    "    Seconds before dead-letter entries expire; 0 means they never expire. Default 0.\n";

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(queue_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<LockedEngine>)},
    {Py_tp_doc, const_cast<char*>(class_doc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "quelm._quelm_engine.NativeQueue",
    sizeof(Boxed<LockedEngine>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyTypeObject* create_native_queue_type(PyObject* module) { return create_heap_type(module, &spec); }

}  // namespace quelm_binding
