"""NativeQueue as a caller meets it: signatures and docstrings, argument
conversion and its errors, priority names, and the shape of the job and
statistics dictionaries."""

import datetime
import math
import pydoc
import time

import pytest

import quelm
from quelm._quelm_engine import NativeQueue
from queue_jobs import ALWAYS_PRESENT, JOB_KEYS, LAST, Window, dead_letter, push, take

U64_MAX = 2**64 - 1
U32_MAX = 2**32 - 1


# --- surface -----------------------------------------------------------------


def test_package_exports_the_class():
    assert quelm.NativeQueue is NativeQueue
    assert "NativeQueue" in quelm.__all__


@pytest.mark.parametrize(
    "method, signature",
    [
        ("configure_queue", "($self, queue_name, capacity, hwm_ratio=0.80, lwm_ratio=0.20, dlq_retention=5000, dlq_ttl_secs=0)"),
        (
            "enqueue",
            '($self, id, queue, job_class, payload=..., priority="normal", max_attempts=3, retry_delay=30.0, '
            "run_at=None, trace_id=None, attempts=0)",
        ),
        ("dequeue", "($self, queues, count=1, timeout=None)"),
        ("complete", "($self, job_id)"),
        ("fail", "($self, job_id, error)"),
        ("size", '($self, queue_name="default")'),
        ("stats", "($self)"),
        ("get_dead_letter", '($self, queue_name="default", limit=50)'),
        ("retry_dead_letter", "($self, job_id)"),
        ("watermark_state", "($self)"),
        ("promote_scheduled", "($self)"),
        ("purge_expired_dlq", "($self)"),
        ("queue_backpressure", '($self, queue_name="default")'),
    ],
)
def test_method_text_signatures(method, signature):
    assert getattr(NativeQueue, method).__text_signature__ == signature


def test_class_signature_and_docstring():
    assert NativeQueue.__text_signature__ == (
        "(capacity=65536, hwm_ratio=0.80, lwm_ratio=0.20, dlq_retention=5000, dlq_ttl_secs=0)"
    )
    doc = NativeQueue.__doc__
    assert doc.startswith("High-performance, channel-backed priority queue exposed to Python.")
    assert "Constructor parameters" in doc
    listing = doc[doc.index("Constructor parameters") :]
    positions = [listing.find(name) for name in ("capacity", "hwm_ratio", "lwm_ratio", "dlq_retention", "dlq_ttl_secs")]
    assert -1 not in positions and positions == sorted(positions)
    assert "65536" in listing and "5000" in listing


def test_method_docstrings():
    assert NativeQueue.watermark_state.__doc__ == (
        'Returns {"queue_name": "normal"|"high"|"full", \u2026} for every known queue.'
    )
    lines = [line.strip() for line in NativeQueue.purge_expired_dlq.__doc__.splitlines() if line.strip()]
    assert lines == ["Prune TTL-expired entries from all dead-letter queues.", "Returns the number of entries removed."]
    assert NativeQueue.queue_backpressure.__doc__ == "Returns the backpressure state for a single queue."



# What help() shows for each method: a word that says what it does.
@pytest.mark.parametrize(
    "method, says",
    [
        ("configure_queue", "capacity"), ("enqueue", "backpressure"), ("dequeue", "timeout"),
        ("complete", "completed"), ("fail", "dead-letter"), ("size", "waiting"), ("stats", "processing"),
        ("get_dead_letter", "newest"), ("retry_dead_letter", "attempts reset"), ("watermark_state", "normal"),
        ("promote_scheduled", "delayed"), ("purge_expired_dlq", "TTL"), ("queue_backpressure", "backpressure"),
    ],
)
def test_every_method_says_what_it_does(method, says):
    doc = getattr(NativeQueue, method).__doc__
    assert doc and says in doc
    assert says in pydoc.render_doc(getattr(NativeQueue, method), renderer=pydoc.plaintext)


def test_every_argument_by_keyword():
    queue = NativeQueue(capacity=4, hwm_ratio=0.5, lwm_ratio=0.25, dlq_retention=7, dlq_ttl_secs=0)
    assert queue.configure_queue(queue_name="q", capacity=3, hwm_ratio=1.0, lwm_ratio=0.0, dlq_retention=2, dlq_ttl_secs=0) is None
    outcome = queue.enqueue(
        id="j", queue="q", job_class="Job", payload=b"xy", priority="high", max_attempts=2,
        retry_delay=0.0, run_at=None, trace_id="t", attempts=0,
    )
    assert outcome == {"status": "ok", "id": "j"}
    assert queue.size(queue_name="q") == 1
    assert queue.queue_backpressure(queue_name="q") == "normal"
    [job] = queue.dequeue(queues=["q"], count=5)
    assert (job["payload"], job["priority"], job["trace_id"]) == (b"xy", 2, "t")
    assert queue.fail(job_id="j", error="e") is True
    assert queue.dequeue(["q"])[0]["error"] == "e"
    assert queue.complete(job_id="j") is True
    assert queue.get_dead_letter(queue_name="q", limit=5) == []
    assert queue.retry_dead_letter(job_id="j") is False


def test_every_argument_by_position():
    queue = NativeQueue(4, 0.5, 0.25, 7, 0)
    assert queue.configure_queue("q", 3, 1.0, 0.0, 2, 0) is None
    assert queue.enqueue("j", "q", "Job", b"xy", "low", 1, 2.5, None, "t", 0)["status"] == "ok"
    [job] = queue.dequeue(["q"], 5)
    assert (job["priority"], job["max_attempts"], job["retry_delay"]) == (0, 1, 2.5)
    assert queue.fail("j", "e") is True
    [entry] = queue.get_dead_letter("q", 1)
    assert entry["error"] == "e"
    assert queue.retry_dead_letter("j") is True
    assert queue.size("q") == 1


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda q: NativeQueue(capacity=1, size=2), id="constructor unknown keyword"),
        pytest.param(lambda q: NativeQueue(1, 0.8, 0.2, 5, 0, 9), id="constructor too many"),
        pytest.param(lambda q: q.enqueue("j", "q"), id="enqueue missing job_class"),
        pytest.param(lambda q: q.enqueue("j", "q", "C", id="k"), id="enqueue id twice"),
        pytest.param(lambda q: q.enqueue("j", "q", "C", delay=1), id="enqueue unknown keyword"),
        pytest.param(lambda q: q.dequeue(), id="dequeue missing queues"),
        pytest.param(lambda q: q.fail("j"), id="fail missing error"),
        pytest.param(lambda q: q.configure_queue("q"), id="configure missing capacity"),
        pytest.param(lambda q: q.stats(1), id="stats takes nothing"),
        pytest.param(lambda q: q.size("a", "b"), id="size too many"),
    ],
)
def test_call_shape_errors(queue, call):
    with pytest.raises(TypeError):
        call(queue)
    assert queue.stats()["queues"] == {}


# --- argument conversion -----------------------------------------------------

# Arguments every call needs; a case overrides one of them.
REQUIRED = {
    None: {},
    "configure_queue": {"queue_name": "q", "capacity": 10},
    "enqueue": {"id": "j", "queue": "q", "job_class": "Job"},
    "dequeue": {"queues": ["q"]},
    "complete": {"job_id": "j"},
    "fail": {"job_id": "j", "error": "boom"},
    "size": {},
    "get_dead_letter": {},
    "retry_dead_letter": {"job_id": "j"},
    "queue_backpressure": {},
}

U64_ARGS = [
    (None, "capacity"), (None, "dlq_retention"), (None, "dlq_ttl_secs"),
    ("configure_queue", "capacity"), ("configure_queue", "dlq_retention"), ("configure_queue", "dlq_ttl_secs"),
    ("dequeue", "count"), ("get_dead_letter", "limit"),
]
U32_ARGS = [("enqueue", "max_attempts"), ("enqueue", "attempts")]
FLOAT_ARGS = [
    (None, "hwm_ratio"), (None, "lwm_ratio"),
    ("configure_queue", "hwm_ratio"), ("configure_queue", "lwm_ratio"),
    ("enqueue", "retry_delay"), ("enqueue", "run_at"),
]
STR_ARGS = [
    ("configure_queue", "queue_name"), ("enqueue", "id"), ("enqueue", "queue"), ("enqueue", "job_class"),
    ("enqueue", "priority"), ("complete", "job_id"), ("fail", "job_id"), ("fail", "error"),
    ("size", "queue_name"), ("get_dead_letter", "queue_name"), ("retry_dead_letter", "job_id"),
    ("queue_backpressure", "queue_name"),
]


def call(method, **override):
    arguments = {**REQUIRED[method], **override}
    if method is None:
        return NativeQueue(**arguments)
    return getattr(NativeQueue(), method)(**arguments)


def cases(args, values):
    return [
        pytest.param(method, name, value, id=f"{method or 'NativeQueue'}.{name}={value!r}")
        for method, name in args
        for value in values
    ]


WRONG_TYPES = (
    cases(U64_ARGS + U32_ARGS, ["3", 3.0, None, [3], b"3"])
    + cases([a for a in FLOAT_ARGS if a[1] != "run_at"], ["0.5", None, [0.5], b"1"])
    + cases([("enqueue", "run_at")], ["soon", [1.0], b"1"])
    + cases(STR_ARGS, [5, b"q", None, ["q"], 1.5])
    + cases([("enqueue", "trace_id")], [5, b"t", ["t"]])
    + cases([("enqueue", "payload")], ["ab", "", 5, None, 1.5, [1.5], ["a"], [b"a"], [1, None]])
    + cases([("dequeue", "queues")], ["q", "", 5, None, [5], [b"q"], ["q", 1], [None]])
)


@pytest.mark.parametrize("method, name, value", WRONG_TYPES)
def test_wrong_type_names_the_argument(method, name, value):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call(method, **{name: value})


OUT_OF_RANGE = (
    cases(U64_ARGS + U32_ARGS, [-1, -(2**70)])
    + cases(U64_ARGS, [2**64, 2**100])
    + cases(U32_ARGS, [2**32, 2**40])
    + cases([("enqueue", "payload")], [[256], [-1], [0, 2**70]])
)


@pytest.mark.parametrize("method, name, value", OUT_OF_RANGE)
def test_out_of_range_integer_names_the_argument(method, name, value):
    with pytest.raises(OverflowError, match=f"^argument '{name}': "):
        call(method, **{name: value})


def test_conversion_error_enqueues_nothing(queue):
    for bad in ({"payload": "text"}, {"max_attempts": -1}, {"run_at": "now"}, {"priority": "urgent"}):
        with pytest.raises((TypeError, OverflowError, ValueError)):
            queue.enqueue("j", "q", "Job", **bad)
    assert queue.stats() == {
        "queues": {}, "processing": 0, "dead_letter": 0, "completed": 0, "scheduled": 0, "watermarks": {},
    }


def test_largest_integers_are_accepted():
    queue = NativeQueue(capacity=U64_MAX, dlq_retention=U64_MAX, dlq_ttl_secs=U64_MAX)
    queue.configure_queue("wide", U64_MAX, 1.0, 1.0, U64_MAX, U64_MAX)
    assert queue.queue_backpressure("wide") == "normal"
    assert push(queue, "j", "wide", max_attempts=U32_MAX, attempts=U32_MAX - 1) == "ok"
    [job] = queue.dequeue(["wide"], U64_MAX)
    assert (job["attempts"], job["max_attempts"]) == (U32_MAX - 1, U32_MAX)
    assert queue.fail("j", "last") is True
    assert [entry["attempts"] for entry in queue.get_dead_letter("wide", U64_MAX)] == [U32_MAX]
    assert queue.purge_expired_dlq() == 0


@pytest.mark.parametrize(
    "fields, key, expected",
    [
        ({"retry_delay": 7}, "retry_delay", 7.0),
        ({"retry_delay": -2.5}, "retry_delay", -2.5),
        ({"run_at": 1000}, "run_at", 1000.0),
        ({"run_at": -5}, "run_at", -5.0),
        ({"run_at": 0.0}, "run_at", 0.0),
    ],
    ids=lambda v: repr(v),
)
def test_int_where_float_wanted_becomes_float(queue, fields, key, expected):
    assert push(queue, "j", **fields) == "ok"
    value = take(queue, "j")[key]
    assert type(value) is float and value == expected


@pytest.mark.parametrize(
    "payload, expected",
    [
        (b"", b""),
        (b"\x00\xff", b"\x00\xff"),
        (bytearray(b"abc"), b"abc"),
        ([], b""),
        ([0, 1, 254, 255], b"\x00\x01\xfe\xff"),
        ((104, 105), b"hi"),
        (bytes(range(256)) * 4096, bytes(range(256)) * 4096),
    ],
    ids=["empty bytes", "edge bytes", "bytearray", "empty list", "list of ints", "tuple of ints", "1 MiB"],
)
def test_payload_sequences(queue, payload, expected):
    assert push(queue, "j", payload=payload) == "ok"
    job = take(queue, "j")
    assert type(job["payload"]) is bytes and job["payload"] == expected


def test_payload_omitted_is_empty(queue):
    assert push(queue, "j") == "ok"
    assert take(queue, "j")["payload"] == b""


def test_payload_is_copied_at_enqueue(queue):
    data = bytearray(b"original")
    items = [1, 2, 3]
    push(queue, "a", payload=data)
    push(queue, "b", payload=items)
    data[:] = b"changed!"
    items.append(4)
    assert [job["payload"] for job in queue.dequeue(["q"], 2)] == [b"original", b"\x01\x02\x03"]


def test_payload_beyond_what_a_job_holds_is_refused_and_the_queue_stays_usable(queue):
    # bytes(n) is zero pages the kernel has not handed out yet: no 4 GiB is touched.
    huge = bytes(2**32)
    with pytest.raises(ValueError, match="^argument 'payload': longer than 4294967295 bytes$"):
        queue.enqueue("big", "q", "T", huge)
    del huge
    assert push(queue, "small") == "ok"
    assert queue.stats()["queues"] == {"q": 1}


@pytest.mark.parametrize(
    "queues, expected",
    [
        (["a", "b"], ["b1", "a1"]),
        (("a", "b"), ["b1", "a1"]),
        ([], []),
        (["missing"], []),
    ],
    ids=["list", "tuple", "empty", "unknown"],
)
def test_queues_sequences(queue, queues, expected):
    push(queue, "a1", "a")
    push(queue, "b1", "b")
    assert [job["id"] for job in queue.dequeue(queues, 5)] == expected


@pytest.mark.parametrize(
    "text",
    ["a\x00b", "ключ-ü-🎉", "", "x" * 10_000],
    ids=["nul inside", "non-ascii", "empty", "long"],
)
def test_texts_round_trip(queue, text):
    assert queue.enqueue(text, text, text, trace_id=text, retry_delay=0) == {"status": "ok", "id": text}
    assert queue.size(text) == 1
    [job] = queue.dequeue([text])
    assert (job["id"], job["queue"], job["job_class"], job["trace_id"]) == (text, text, text, text)
    assert queue.fail(text, text) is True
    assert queue.dequeue([text])[0]["error"] == text
    assert queue.stats()["queues"] == {text: 0}


# --- priority names -----------------------------------------------------------


@pytest.mark.parametrize(
    "name, value",
    [("low", 0), ("normal", 1), ("high", 2), ("critical", 3), ("HIGH", 2), ("Critical", 3), ("lOw", 0), ("NORMAL", 1)],
)
def test_priority_names(queue, name, value):
    assert push(queue, "j", priority=name) == "ok"
    job = take(queue, "j")
    assert job["priority"] == value
    assert job["priority_name"] == name.lower()


@pytest.mark.parametrize("name", ["Urgent", "urgent", "", "high ", " low", "HIGHEST", "1", "norm", "crit\x00ical", "Ärger"])
def test_invalid_priority_is_refused_with_its_text(queue, name):
    with pytest.raises(ValueError) as raised:
        push(queue, "j", priority=name)
    assert str(raised.value) == f"Invalid priority '{name}'. Use: low, normal, high, critical"
    assert queue.stats()["queues"] == {}
    assert queue.dequeue(["q"], 5) == []


# --- result shapes ------------------------------------------------------------


def test_default_job_through_its_first_delivery(queue):
    with Window() as created:
        outcome = queue.enqueue("j1", "emails", "SendMail", payload=b"\x01\x02")
    assert list(outcome) == ["status", "id"] and outcome == {"status": "ok", "id": "j1"}
    assert queue.size("emails") == 1
    with Window() as taken:
        jobs = queue.dequeue(["emails"])
    assert type(jobs) is list and len(jobs) == 1
    job = jobs[0]
    assert list(job) == ALWAYS_PRESENT + ["started_at"] + LAST
    assert {key: job[key] for key in ALWAYS_PRESENT[:9]} == {
        "id": "j1", "queue": "emails", "job_class": "SendMail", "payload": b"\x01\x02", "priority": 1,
        "status": "running", "attempts": 0, "max_attempts": 3, "retry_delay": 30.0,
    }
    assert type(job["retry_delay"]) is float
    assert created.holds(job["scheduled_at"])
    assert taken.holds(job["started_at"])


def delivered(queue, **fields):
    push(queue, "j", **fields)
    return take(queue, "j")


def failed_twice(queue, **fields):
    push(queue, "j", retry_delay=0, max_attempts=2, **fields)
    take(queue, "j")
    queue.fail("j", "e1")
    take(queue, "j")
    queue.fail("j", "e2")


def redelivered_after_retry(queue):
    push(queue, "j", retry_delay=0)
    take(queue, "j")
    queue.fail("j", "e")
    return take(queue, "j")


def dead_lettered(queue, make):
    make(queue)
    [job] = queue.get_dead_letter("q")
    return job


def requeued_from_dead_letters(queue):
    failed_twice(queue)
    assert queue.retry_dead_letter("j") is True
    return take(queue, "j")


@pytest.mark.parametrize(
    "story, optional",
    [
        (delivered, ["started_at"]),
        (lambda q: delivered(q, trace_id="abc"), ["started_at", "trace_id"]),
        (lambda q: delivered(q, trace_id=""), ["started_at", "trace_id"]),
        (lambda q: delivered(q, run_at=time.time() - 60), ["run_at", "started_at"]),
        (redelivered_after_retry, ["run_at", "started_at", "error"]),
        (lambda q: dead_lettered(q, lambda q: dead_letter(q, "j")), ["started_at", "failed_at", "error"]),
        (
            lambda q: dead_lettered(q, lambda q: failed_twice(q, trace_id="t")),
            ["run_at", "started_at", "failed_at", "error", "trace_id"],
        ),
        (requeued_from_dead_letters, ["started_at", "failed_at"]),
    ],
    ids=["delivered", "with trace", "with empty trace", "run_at in the past", "redelivered after a retry",
         "dead-lettered at once", "dead-lettered after a retry", "re-queued from dead letters"],
)
def test_optional_keys_appear_only_when_set(queue, story, optional):
    job = story(queue)
    assert list(job) == [key for key in JOB_KEYS if key in job]
    assert list(job) == ALWAYS_PRESENT + optional + LAST


def test_job_dicts_are_snapshots(queue):
    dead_letter(queue, "j", payload=b"p")
    first = queue.get_dead_letter("q")
    first[0]["status"] = "mutated"
    first[0]["attempts"] = 99
    first.clear()
    [again] = queue.get_dead_letter("q")
    assert (again["status"], again["attempts"], again["payload"]) == ("failed", 1, b"p")


# Jobs that differ from the first in one field each (more kinds than a
# small cache of them would hold), handed out in one batch and again one by
# one: every dictionary carries its own job's values, whichever came before.
KINDS = [
    {},
    {"queue_name": "other"},
    {"job_class": "Other"},
    {"priority": "critical"},
    {"max_attempts": 7},
    {"retry_delay": 0.5},
    {"trace_id": "t-1"},
    {"run_at": 1.0},
    {"queue_name": "q" * 65, "job_class": "C" * 200},
    *({"attempts": n} for n in range(1, 40)),
    *({"queue_name": f"q{n}", "job_class": f"J{n}"} for n in range(20)),
]


def expected_job(job_id, fields):
    named = {"queue_name": "q", "job_class": "Job", "priority": "normal", "attempts": 0, "max_attempts": 3,
             "retry_delay": 30.0} | fields
    levels = {"low": 0, "normal": 1, "high": 2, "critical": 3}
    job = {"id": job_id, "queue": named["queue_name"], "job_class": named["job_class"], "payload": job_id.encode(),
           "priority": levels[named["priority"]], "status": "running", "attempts": named["attempts"],
           "max_attempts": named["max_attempts"], "retry_delay": named["retry_delay"],
           "priority_name": named["priority"]}
    for key in ("run_at", "trace_id"):
        if key in fields:
            job[key] = fields[key]
    return job


@pytest.mark.parametrize("batch", [len(KINDS) * 2, 1])
def test_each_kind_of_job_keeps_its_own_values(queue, batch):
    names = sorted({fields.get("queue_name", "q") for fields in KINDS})
    expected = {}
    for round_ in range(2):
        for i, fields in enumerate(KINDS):
            job_id = f"j{round_}-{i}"
            given = {key: value for key, value in fields.items() if key not in ("queue_name", "job_class")}
            queue.enqueue(job_id, fields.get("queue_name", "q"), fields.get("job_class", "Job"),
                          payload=job_id.encode(), **given)
            expected[job_id] = expected_job(job_id, fields)
    seen = {}
    while jobs := queue.dequeue(names, batch):
        for job in jobs:
            assert list(job) == [key for key in JOB_KEYS if key in job]
            seen[job["id"]] = {key: value for key, value in job.items() if key not in ("scheduled_at", "started_at")}
            # A caller's changes stay in its own dictionary.
            job["status"], job["attempts"], job["queue"] = "mutated", -1, "elsewhere"
    assert seen == expected


def test_stats_of_a_new_queue(queue):
    stats = queue.stats()
    assert list(stats) == ["queues", "processing", "dead_letter", "completed", "scheduled", "watermarks"]
    assert stats == {"queues": {}, "processing": 0, "dead_letter": 0, "completed": 0, "scheduled": 0, "watermarks": {}}
    assert queue.watermark_state() == {}


def test_stats_count_every_structure(queue):
    queue.configure_queue("tight", 2)
    push(queue, "done", priority="critical")
    push(queue, "dead", priority="high", max_attempts=1)
    push(queue, "busy")
    push(queue, "waits", priority="low")
    push(queue, "later", "later", run_at=time.time() + 3600)
    push(queue, "retry", "r", retry_delay=3600)
    push(queue, "t1", "tight")
    push(queue, "t2", "tight")
    assert [job["id"] for job in queue.dequeue(["q"], 3)] == ["done", "dead", "busy"]
    take(queue, "retry", "r")
    assert queue.complete("done") is True
    assert queue.fail("dead", "x") is True
    assert queue.fail("retry", "later") is True
    stats = queue.stats()
    assert list(stats) == ["queues", "processing", "dead_letter", "completed", "scheduled", "watermarks"]
    # "waits" still waits in q; "retry" is delayed, not waiting in r.
    assert stats == {
        "queues": {"q": 1, "r": 0, "tight": 2},
        "processing": 1,
        "dead_letter": 1,
        "completed": 1,
        "scheduled": 2,
        "watermarks": {"q": "normal", "r": "normal", "tight": "full"},
    }
    assert queue.watermark_state() == stats["watermarks"]


# --- names and ids that match nothing ----------------------------------------


def test_unknown_names_and_ids(queue):
    assert queue.complete("never") is False
    assert queue.fail("never", "e") is False
    assert queue.retry_dead_letter("never") is False
    assert queue.size("never") == 0
    assert queue.size() == 0
    assert queue.queue_backpressure("never") == "normal"
    assert queue.queue_backpressure() == "normal"
    assert queue.get_dead_letter("never") == []
    assert queue.get_dead_letter() == []
    assert queue.dequeue(["never"], 10) == []
    assert queue.promote_scheduled() == 0
    assert queue.purge_expired_dlq() == 0
    assert queue.stats()["queues"] == {}


def test_default_queue_name_is_default(queue):
    push(queue, "d", "default")
    assert queue.size() == 1
    assert queue.queue_backpressure() == "normal"
    take(queue, "d", "default")
    assert queue.fail("d", "e") is True
    assert queue.dequeue(["default"]) == []
    assert queue.stats()["scheduled"] == 1


def test_enqueue_with_run_at_nan_is_immediate(queue):
    assert push(queue, "j", run_at=math.nan) == "ok"
    assert queue.size("q") == 1
    job = take(queue, "j")
    assert math.isnan(job["run_at"])


# --- watermark ratios -----------------------------------------------------------


@pytest.mark.parametrize(
    "ratios, message",
    [
        ({"hwm_ratio": math.nan}, "hwm_ratio is not a number"),
        ({"lwm_ratio": math.nan}, "lwm_ratio is not a number"),
        ({"hwm_ratio": 0.5, "lwm_ratio": 0.6}, "lwm_ratio is above hwm_ratio"),
        ({"hwm_ratio": 0.1, "lwm_ratio": 2.0}, "lwm_ratio is above hwm_ratio"),
    ],
    ids=["hwm NaN", "lwm NaN", "lwm above hwm", "lwm clamped above hwm"],
)
@pytest.mark.parametrize("configured_by", ["constructor", "configure_queue"])
def test_inconsistent_ratios_are_refused(queue, ratios, message, configured_by):
    with pytest.raises(ValueError, match=f"^{message}$"):
        if configured_by == "constructor":
            NativeQueue(**ratios)
        else:
            queue.configure_queue("q", 10, **ratios)
    assert queue.stats()["queues"] == {}


@pytest.mark.parametrize(
    "ratios",
    [{"hwm_ratio": 0.0}, {"hwm_ratio": 0.1}, {"hwm_ratio": -1.0}, {"hwm_ratio": 0.5, "lwm_ratio": 0.5},
     {"hwm_ratio": 1.5, "lwm_ratio": 1.2}, {"hwm_ratio": 0.8, "lwm_ratio": 0.0}],
    ids=["hwm 0, lwm left out", "hwm below the default lwm", "negative hwm", "equal", "both clamped", "lwm 0"],
)
def test_consistent_ratios_are_accepted(queue, ratios):
    queue.configure_queue("q", 10, **ratios)
    assert NativeQueue(**ratios).stats()["queues"] == {}
    assert queue.queue_backpressure("q") in ("normal", "high")


# --- run_at as a datetime --------------------------------------------------------


class StampedDatetime(datetime.datetime):
    pass


@pytest.mark.parametrize(
    "make",
    [
        lambda ts: datetime.datetime.fromtimestamp(ts, datetime.timezone.utc),
        lambda ts: datetime.datetime.fromtimestamp(ts, datetime.timezone(datetime.timedelta(hours=-7))),
        lambda ts: datetime.datetime.fromtimestamp(ts),  # naive: local time
        lambda ts: StampedDatetime.fromtimestamp(ts, datetime.timezone.utc),
    ],
    ids=["utc", "other zone", "naive local", "subclass"],
)
@pytest.mark.parametrize("offset, delayed", [(3600.0, True), (-3600.0, False)], ids=["future", "past"])
def test_run_at_takes_a_datetime(queue, make, offset, delayed):
    stamp = round(time.time() + offset, 3)
    assert push(queue, "j", run_at=make(stamp)) == "ok"
    assert queue.stats()["scheduled"] == int(delayed)
    if delayed:
        assert queue.dequeue(["q"], 5) == []
    else:
        assert take(queue, "j")["run_at"] == pytest.approx(stamp, abs=1e-6)


def test_run_at_refuses_a_date_without_time(queue):
    with pytest.raises(TypeError, match="^argument 'run_at': "):
        push(queue, "j", run_at=datetime.date.today())
    assert queue.stats()["queues"] == {}
