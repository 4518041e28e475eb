"""A producer and a consumer thread sharing one NativeQueue.

The producer enqueues "send mail" jobs at three priorities; the consumer
takes them in batches, pretends to send each one and reports the outcome.
Every seventh address bounces: those jobs are retried with a short back-off
and end up in the dead-letter queue once their attempts run out. At the
end, a bounced job is retried from the dead-letter queue by hand.

Run it with `.venv/bin/python examples/job_queue.py`.
"""

import threading
import time

from quelm import NativeQueue

JOBS = 200
QUEUE = "emails"


def produce(queue: NativeQueue) -> None:
    for n in range(JOBS):
        priority = "high" if n % 10 == 0 else "normal" if n % 3 else "low"
        while True:
            answer = queue.enqueue(
                f"mail-{n}",
                QUEUE,
                "SendMail",
                f"user{n}@example.com".encode(),
                priority=priority,
                max_attempts=3,
                retry_delay=0.01,  # 10 ms, then 20 ms: back-off doubles each time
            )
            if answer["status"] == "ok":
                break
            if answer["status"] == "backpressure":
                time.sleep(0.001)  # accepted, but the queue asks us to slow down
                break
            time.sleep(0.005)  # "full": the job was not taken; try again


def consume(queue: NativeQueue, stop: threading.Event, outcome: dict) -> None:
    while not stop.is_set():
        jobs = queue.dequeue([QUEUE], 16)
        if not jobs:
            time.sleep(0.002)  # delayed retries become due on a later dequeue
            continue
        for job in jobs:
            address = job["payload"].decode()
            if int(address[4:].split("@")[0]) % 7 == 0:
                queue.fail(job["id"], f"mailbox {address} does not exist")
                outcome["failures"] += 1
            else:
                queue.complete(job["id"])
                outcome["sent"] += 1


def main() -> None:
    queue = NativeQueue(capacity=64, dlq_retention=100)
    outcome = {"sent": 0, "failures": 0}
    stop = threading.Event()
    consumer = threading.Thread(target=consume, args=(queue, stop, outcome))
    consumer.start()
    produce(queue)

    bounced = (JOBS + 6) // 7
    deadline = time.monotonic() + 30
    while queue.stats()["dead_letter"] < bounced and time.monotonic() < deadline:
        time.sleep(0.01)
    stop.set()
    consumer.join()

    stats = queue.stats()
    print(f"sent {outcome['sent']}, failed attempts {outcome['failures']}, dead letters {stats['dead_letter']}")
    newest = queue.get_dead_letter(QUEUE, limit=1)[0]
    print(f"newest dead letter: {newest['id']} after {newest['attempts']} attempts: {newest['error']}")

    # Put it back for one more try: attempts start again from 0.
    queue.retry_dead_letter(newest["id"])
    again = queue.dequeue([QUEUE])[0]
    queue.complete(again["id"])
    print(f"retried {again['id']} by hand: status {again['status']}, attempts {again['attempts']}")
    print(f"stats: {queue.stats()}")


if __name__ == "__main__":
    main()
