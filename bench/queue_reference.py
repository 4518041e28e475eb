"""A plain-Python job queue with NativeQueue's methods and result shapes,
written as the yardstick of bench/queue.py.

Per queue a heap of waiting jobs with a capacity check; a dict of every
unfinished job by id (refusing a second job with the same id), capped
deques for the completed history and the dead letters, a heap for delayed
jobs. One lock
around every method, as NativeQueue holds its mutex. Idiomatic code, neither
slowed down nor tuned for speed.
"""

import heapq
import itertools
import math
import threading
import time
from collections import deque
from dataclasses import dataclass
from datetime import datetime

PRIORITIES = {"low": 0, "normal": 1, "high": 2, "critical": 3}
PRIORITY_NAMES = {level: name for name, level in PRIORITIES.items()}
COMPLETED_KEPT = 1000


@dataclass(slots=True)
class Job:
    id: str
    queue: str
    job_class: str
    payload: bytes = b""
    priority: int = 1
    status: str = "pending"
    attempts: int = 0
    max_attempts: int = 3
    retry_delay: float = 30.0
    scheduled_at: float = 0.0
    run_at: float | None = None
    started_at: float | None = None
    completed_at: float | None = None
    failed_at: float | None = None
    error: str | None = None
    trace_id: str | None = None

    def to_dict(self) -> dict:
        """A snapshot with the keys in NativeQueue's order, unset optional fields left out."""
        job = {
            "id": self.id,
            "queue": self.queue,
            "job_class": self.job_class,
            "payload": self.payload,
            "priority": self.priority,
            "status": self.status,
            "attempts": self.attempts,
            "max_attempts": self.max_attempts,
            "retry_delay": self.retry_delay,
            "scheduled_at": self.scheduled_at,
        }
        for name in ("run_at", "started_at", "completed_at", "failed_at", "error", "trace_id"):
            value = getattr(self, name)
            if value is not None:
                job[name] = value
        job["priority_name"] = PRIORITY_NAMES[self.priority]
        return job


def clamped(ratio: float) -> float:
    return min(max(ratio, 0.0), 1.0)


def watermark(ratio: float, capacity: int) -> int:
    return int(capacity * clamped(ratio))


@dataclass(slots=True)
class Config:
    capacity: int
    high_watermark: int
    dlq_retention: int
    dlq_ttl_secs: int

    @classmethod
    def build(cls, capacity, hwm_ratio, lwm_ratio, dlq_retention, dlq_ttl_secs) -> "Config":
        hwm_ratio = float(hwm_ratio)
        if math.isnan(hwm_ratio):
            raise ValueError("hwm_ratio is not a number")
        lwm_ratio = min(0.20, clamped(hwm_ratio)) if lwm_ratio is None else float(lwm_ratio)
        if math.isnan(lwm_ratio):
            raise ValueError("lwm_ratio is not a number")
        if clamped(lwm_ratio) > clamped(hwm_ratio):
            raise ValueError("lwm_ratio is above hwm_ratio")
        return cls(capacity, watermark(hwm_ratio, capacity), dlq_retention, dlq_ttl_secs)

    def state(self, depth: int) -> str:
        if depth >= self.capacity:
            return "full"
        if depth >= self.high_watermark:
            return "high"
        return "normal"


class ChannelQueue:
    def __init__(self, config: Config, arrival):
        self.config = config
        self.capacity = config.capacity
        self.heap = []  # (-priority, scheduled_at, arrival, job)
        self.arrival = arrival

    def full(self) -> bool:
        return len(self.heap) >= self.capacity

    def push(self, job: Job) -> bool:
        if self.full():
            return False
        heapq.heappush(self.heap, (-job.priority, job.scheduled_at, next(self.arrival), job))
        return True

    def depth(self) -> int:
        return len(self.heap)


class DeadLetters:
    def __init__(self, retention: int, ttl_secs: int):
        self.retention = retention
        self.ttl_secs = ttl_secs
        self.entries = deque()  # (entered_at, job), oldest first

    def push(self, job: Job, now: float) -> None:
        if self.retention == 0:
            return
        if len(self.entries) >= self.retention:
            self.entries.popleft()
        self.entries.append((now, job))

    def remove_by_id(self, job_id: str) -> Job | None:
        for index, (_, job) in enumerate(self.entries):
            if job.id == job_id:
                del self.entries[index]
                return job
        return None

    def purge(self, now: float) -> int:
        if self.ttl_secs == 0:
            return 0
        cutoff = now - self.ttl_secs
        removed = 0
        while self.entries and self.entries[0][0] < cutoff:
            self.entries.popleft()
            removed += 1
        return removed


class PyQueue:
    def __init__(self, capacity=65536, hwm_ratio=0.80, lwm_ratio=None, dlq_retention=5000, dlq_ttl_secs=0):
        self._default = Config.build(capacity, hwm_ratio, lwm_ratio, dlq_retention, dlq_ttl_secs)
        self._lock = threading.Lock()
        self._queues: dict[str, ChannelQueue] = {}
        self._unfinished: dict[str, Job | None] = {}  # the job while it is handed out
        self._processing = 0
        self._dead: dict[str, DeadLetters] = {}
        self._completed: dict[str, deque] = {}
        self._scheduled = []  # (run_at, arrival, job)
        self._arrival = itertools.count()

    def _queue(self, name: str) -> ChannelQueue:
        queue = self._queues.get(name)
        if queue is None:
            queue = self._queues[name] = ChannelQueue(self._default, self._arrival)
        return queue

    def _schedule(self, job: Job) -> None:
        heapq.heappush(self._scheduled, (job.run_at, next(self._arrival), job))

    def _promote(self) -> int:
        now = time.time()
        moved = 0
        kept = []  # due, but their queue is full: they wait for a later call
        while self._scheduled and self._scheduled[0][0] <= now:
            entry = heapq.heappop(self._scheduled)
            job = entry[2]
            if self._queue(job.queue).push(job):
                job.status = "pending"
                moved += 1
            else:
                kept.append(entry)
        for entry in kept:
            heapq.heappush(self._scheduled, entry)
        return moved

    def configure_queue(self, queue_name, capacity, hwm_ratio=0.80, lwm_ratio=None, dlq_retention=5000, dlq_ttl_secs=0):
        config = Config.build(capacity, hwm_ratio, lwm_ratio, dlq_retention, dlq_ttl_secs)
        with self._lock:
            queue = self._queues.get(queue_name)
            if queue is None:
                self._queues[queue_name] = ChannelQueue(config, self._arrival)
            else:
                queue.config = config

    def enqueue(self, id, queue, job_class, payload=b"", priority="normal", max_attempts=3, retry_delay=30.0,
                run_at=None, trace_id=None, attempts=0):
        if isinstance(payload, str):
            raise TypeError("argument 'payload': a str is not bytes; encode it first")
        level = PRIORITIES.get(priority.lower())
        if level is None:
            raise ValueError(f"Invalid priority '{priority}'. Use: low, normal, high, critical")
        if isinstance(run_at, datetime):
            run_at = run_at.timestamp()
        job = Job(id, queue, job_class, bytes(payload), level, "pending", attempts, max_attempts,
                  float(retry_delay), time.time(), None if run_at is None else float(run_at), trace_id=trace_id)
        with self._lock:
            if id in self._unfinished:
                raise ValueError(f"Duplicate job id '{id}': a job with this id is not finished yet")
            if job.run_at is not None and time.time() < job.run_at:
                job.status = "scheduled"
                self._schedule(job)
                self._unfinished[id] = None
                return {"status": "ok", "id": id}
            channel = self._queue(queue)
            if not channel.push(job):
                return {"status": "full", "id": id}
            self._unfinished[id] = None
            state = channel.config.state(channel.depth())
            return {"status": "ok" if state == "normal" else "backpressure", "id": id}

    def dequeue(self, queues, count=1):
        if isinstance(queues, str):
            raise TypeError("queues must be a sequence of str, not str")
        with self._lock:
            self._promote()
            listed = [self._queues[name] for name in queues if name in self._queues]
            now = time.time()
            taken = []
            while len(taken) < count:
                best = None
                for channel in listed:
                    # The last listed queue wins among equal top priorities.
                    if channel.heap and (best is None or channel.heap[0][0] <= best.heap[0][0]):
                        best = channel
                if best is None:
                    break
                job = heapq.heappop(best.heap)[3]
                job.status = "running"
                job.started_at = now
                self._unfinished[job.id] = job
                self._processing += 1
                taken.append(job.to_dict())
            return taken

    def _take_running(self, job_id) -> Job | None:
        job = self._unfinished.get(job_id)
        if job is not None:
            self._unfinished[job_id] = None
            self._processing -= 1
        return job

    def complete(self, job_id):
        with self._lock:
            job = self._take_running(job_id)
            if job is None:
                return False
            del self._unfinished[job_id]
            job.status = "completed"
            job.completed_at = time.time()
            history = self._completed.get(job.queue)
            if history is None:
                history = self._completed[job.queue] = deque(maxlen=COMPLETED_KEPT)
            history.append(job)
            return True

    def fail(self, job_id, error):
        with self._lock:
            job = self._take_running(job_id)
            if job is None:
                return False
            job.attempts += 1
            job.error = error
            if job.attempts < job.max_attempts:
                job.status = "retry"
                job.run_at = time.time() + job.retry_delay * 2 ** (job.attempts - 1)
                self._schedule(job)
                return True
            del self._unfinished[job_id]
            job.status = "failed"
            job.failed_at = time.time()
            channel = self._queues.get(job.queue)
            config = channel.config if channel else self._default
            dead = self._dead.get(job.queue)
            if dead is None:
                dead = self._dead[job.queue] = DeadLetters(config.dlq_retention, config.dlq_ttl_secs)
            dead.push(job, time.time())
            return True

    def size(self, queue_name="default"):
        with self._lock:
            channel = self._queues.get(queue_name)
            return channel.depth() if channel else 0

    def stats(self):
        with self._lock:
            return {
                "queues": {name: channel.depth() for name, channel in self._queues.items()},
                "processing": self._processing,
                "dead_letter": sum(len(dead.entries) for dead in self._dead.values()),
                "completed": sum(len(history) for history in self._completed.values()),
                "scheduled": len(self._scheduled),
                "watermarks": self._watermarks(),
            }

    def get_dead_letter(self, queue_name="default", limit=50):
        with self._lock:
            dead = self._dead.get(queue_name)
            if dead is None:
                return []
            newest = reversed(dead.entries)
            return [job.to_dict() for _, job in itertools.islice(newest, limit)]

    def retry_dead_letter(self, job_id):
        with self._lock:
            for dead in self._dead.values():
                found = next((job for _, job in dead.entries if job.id == job_id), None)
                if found is not None:
                    break
            else:
                return False
            # Checked first: a job with nowhere to go stays a dead letter.
            if job_id in self._unfinished:
                raise ValueError(f"Duplicate job id '{job_id}': a job with this id is not finished yet")
            channel = self._queue(found.queue)
            if channel.full():
                return False
            job = dead.remove_by_id(job_id)
            job.status = "pending"
            job.attempts = 0
            job.error = None
            job.run_at = None
            channel.push(job)
            self._unfinished[job_id] = None
            return True

    def _watermarks(self) -> dict:
        return {name: channel.config.state(channel.depth()) for name, channel in self._queues.items()}

    def watermark_state(self):
        with self._lock:
            return self._watermarks()

    def promote_scheduled(self):
        with self._lock:
            return self._promote()

    def purge_expired_dlq(self):
        with self._lock:
            now = time.time()
            return sum(dead.purge(now) for dead in self._dead.values())

    def queue_backpressure(self, queue_name="default"):
        with self._lock:
            channel = self._queues.get(queue_name)
            return channel.config.state(channel.depth()) if channel else "normal"
