// QueueEngine: named queues of jobs with priorities, delayed delivery,
// retries with exponential back-off, a bounded history of completed jobs
// and per-queue dead-letter stores. It does no locking: its owner gives
// every call exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "base/result.hpp"
#include "queue/channel_queue.hpp"
#include "queue/clock.hpp"
#include "queue/dead_letter_queue.hpp"
#include "queue/job.hpp"
#include "queue/named_map.hpp"
#include "queue/packed_job.hpp"
#include "queue/queue_config.hpp"
#include "queue/ring_buffer.hpp"

namespace quelm_queue {

// Completed jobs kept per queue; the oldest goes first.
constexpr std::size_t completed_history_size = 1000;

enum class EnqueueOutcome : std::uint8_t { Ok, Backpressure, Full };

std::string_view outcome_text(EnqueueOutcome outcome) noexcept;

struct EnqueueResult {
    EnqueueOutcome outcome;
    std::string id;
};

enum class QueueError : std::uint8_t {
    not_found,     // no job with that id where the operation looks
    queue_full,    // the job's queue had no free slot; the job stayed put
    duplicate_id,  // a job with that id is still unfinished; nothing changed
};

struct QueueStats {
    std::vector<std::pair<std::string, std::size_t>> queues;  // waiting jobs
    std::vector<std::pair<std::string, BackpressureState>> watermarks;
    std::size_t processing = 0;
    std::size_t dead_letter = 0;
    std::size_t completed = 0;  // retained history, not a lifetime count
    std::size_t scheduled = 0;
};

// Time key of delayed jobs, in numeric order. NaN (a retry delay that is
// not a number) sorts before every time: such a job is due at once, just as
// a NaN delivery time given to enqueue means "now".
struct OrderedFloat {
    double value;
    friend bool operator<(OrderedFloat a, OrderedFloat b) noexcept {
        if (a.value != a.value) return b.value == b.value;
        return a.value < b.value;
    }
};

class QueueEngine {
public:
    explicit QueueEngine(const QueueConfig& default_config, Clock clock = system_clock());
    static QueueEngine with_config(const QueueConfig& config) { return QueueEngine(config); }

    // Refuses (duplicate_id) a job whose id an unfinished job holds: one
    // waiting, delayed, retried or handed out and not yet completed or
    // dead-lettered. Ids are free again once their job has finished.
    quelm_base::Result<EnqueueResult, QueueError> enqueue(JobFields job);
    quelm_base::Result<EnqueueResult, QueueError> enqueue(const QueueJob& job) { return enqueue(JobFields::of(job)); }
    // Up to `count` jobs across the listed queues, highest priority first;
    // on equal priorities the queue listed last wins. Copies, packed: the
    // caller reads them (or unpacks them) without the engine.
    std::vector<PackedJob> dequeue(std::span<const std::string_view> queues, std::size_t count);
    // The same jobs handed to visit(const PackedJob&) where the engine keeps
    // them, one by one, with no copy: visit reads the job and must not call
    // the engine. Returns how many were handed out.
    template <class Visit>
    std::size_t dequeue_each(std::span<const std::string_view> queues, std::size_t count, Visit&& visit);
    // The completed job where it now is, in its queue's history: a view
    // that holds until the next call on the engine.
    quelm_base::Result<const PackedJob*, QueueError> complete(std::string_view id);
    // The job in its new state: rescheduled or dead-lettered.
    quelm_base::Result<QueueJob, QueueError> fail(std::string_view id, std::string error);
    // Delayed jobs that are due, moved into their queues; returns how many
    // were moved. A job whose queue is full stays for a later call.
    std::size_t promote_scheduled();
    // Clock time at which the earliest delayed job comes due, if any.
    std::optional<double> next_due() const noexcept;
    // Jobs waiting in the queue (delayed and handed-out ones are not).
    std::size_t queue_size(std::string_view queue) const noexcept;
    QueueStats stats() const;

    void configure_queue(std::string_view queue, const QueueConfig& config);
    BackpressureState backpressure_state(std::string_view queue) const noexcept;
    std::vector<std::pair<std::string, BackpressureState>> watermark_states() const;
    std::vector<PackedJob> get_dead_letter(std::string_view queue, std::size_t limit) const;
    // Back into its queue with attempts reset. A job whose queue is full
    // (queue_full), or whose id an unfinished job has taken meanwhile
    // (duplicate_id), stays in its dead-letter store.
    quelm_base::Result<QueueJob, QueueError> retry_dead_letter(std::string_view id);
    std::size_t purge_expired_dlq();

    const QueueConfig& default_config() const noexcept { return default_config_; }
    // The engine's clock, in the unit of every job time.
    double now() const { return clock_(); }

private:
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    ChannelQueue& queue_for(std::string_view name);
    // The queues named, null for a name that matches none, remembered from
    // the previous call: consumers list the same names call after call.
    std::span<ChannelQueue* const> listed_queues(std::span<const std::string_view> names);
    void schedule(PackedJob job, double at);

    // The listed queues that exist, and how many jobs wait in them.
    struct Listed {
        boost::container::small_vector<ChannelQueue*, 8> queues;
        std::size_t waiting = 0;
    };
    Listed listed_for_dequeue(std::span<const std::string_view> names);
    // Hands out the next job of `listed`, started at `now` (read on first
    // use): the job as it is now held, or null when none waits.
    const PackedJob* hand_out_next(const Listed& listed, std::optional<double>& now);

    QueueConfig default_config_;
    Clock clock_;
    NamedMap<ChannelQueue> queues_;
    // Every unfinished job's id. The value is the job while it is handed
    // out, empty while it waits or is delayed. Open addressing: it holds
    // every waiting job's id, and a node per entry would cost a cache miss
    // on each enqueue, hand-out and completion.
    boost::unordered_flat_map<std::string, PackedJob, IdHash, std::equal_to<>> unfinished_;
    std::size_t processing_count_ = 0;
    NamedMap<DeadLetterQueue> dead_letters_;
    NamedMap<RingBuffer<PackedJob>> completed_;
    std::map<OrderedFloat, std::vector<PackedJob>> scheduled_;
    std::size_t scheduled_count_ = 0;
    // listed_queues()' memory; queues are never removed and never move, so
    // it holds until a new queue could match a name that matched none.
    std::vector<std::string> listed_names_;
    std::vector<ChannelQueue*> listed_queues_;
    std::size_t listed_known_queues_ = 0;
};

template <class Visit>
std::size_t QueueEngine::dequeue_each(std::span<const std::string_view> queues, std::size_t count, Visit&& visit) {
    promote_scheduled();
    if (count == 0) return 0;
    const Listed listed = listed_for_dequeue(queues);
    std::optional<double> now;  // read when the first job is taken
    std::size_t taken = 0;
    for (; taken < count; ++taken) {
        const PackedJob* job = hand_out_next(listed, now);
        if (!job) break;
        visit(*job);
    }
    return taken;
}

}  // namespace quelm_queue
