/*
 * Tracks where each job is: waiting in a ChannelQueue per name, delayed in scheduled_ by due time,
 * or handed out in unfinished_. Finished jobs go to a completed_ history or a dead-letter store.
 * unfinished_ holds every id from enqueue until completion or dead-lettering, which is how
 * duplicates are refused. dequeue_each promotes due jobs, then pops the top priority across the
 * listed queues and keeps each job in unfinished_ as Running. complete moves a job to history, and
 * fail reschedules it with back-off or dead-letters it. processing_count_ and scheduled_count_
 * follow these moves.
 */
#include "queue/queue_engine.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>


#include "log/log.hpp"

namespace quelm_queue {

namespace {

constexpr std::string_view log_target = "quelm_queue::engine";

// retry_delay × 2^(attempts − 1), without a cap. Exponents past the double
// range give infinity (or 0 for a zero delay) either way, so the exponent
// is clamped before it could overflow an int.
double back_off(double retry_delay, std::uint32_t attempts) noexcept {
    // Example with a delay of 30: attempts 1 gives 30, attempts 3 gives 30 × 4 = 120. Attempts 0
    // counts as the first.
    const std::uint32_t exponent = attempts == 0 ? 0 : attempts - 1;
    return std::ldexp(retry_delay, static_cast<int>(std::min<std::uint32_t>(exponent, 4096)));
}

}  // namespace

std::string_view outcome_text(EnqueueOutcome outcome) noexcept {
    switch (outcome) {
        case EnqueueOutcome::Ok: return "ok";
        case EnqueueOutcome::Backpressure: return "backpressure";
        case EnqueueOutcome::Full: return "full";
    }
    return "ok";
}

QueueEngine::QueueEngine(const QueueConfig& default_config, Clock clock)
    : default_config_(default_config), clock_(std::move(clock)) {}

ChannelQueue& QueueEngine::queue_for(std::string_view name) {
    return queues_.find_or_emplace(name, default_config_);
}

std::span<ChannelQueue* const> QueueEngine::listed_queues(std::span<const std::string_view> names) {
    // Comparing queue counts catches queues created since the last call, which could turn a null
    // entry into a match.
    const bool same = names.size() == listed_names_.size() && listed_known_queues_ == queues_.size() &&
                      std::equal(names.begin(), names.end(), listed_names_.begin());
    if (!same) {
        listed_names_.assign(names.begin(), names.end());
        listed_queues_.clear();
        for (std::string_view name : names) listed_queues_.push_back(queues_.find(name));
        listed_known_queues_ = queues_.size();
    }
    return listed_queues_;
}

void QueueEngine::schedule(PackedJob job, double at) {
    // Jobs due at the same time share one vector in arrival order.
    scheduled_[OrderedFloat{at}].push_back(std::move(job));
    ++scheduled_count_;
}

quelm_base::Result<EnqueueResult, QueueError> QueueEngine::enqueue(JobFields job) {
    // The id is reserved first, so any path that turns the job away must erase the slot again, as
    // the full branch does.
    auto [slot, fresh] = unfinished_.try_emplace(std::string(job.id));
    if (!fresh) return quelm_base::Err{QueueError::duplicate_id};

    // The clock matters only to a job that names a time.
    if (job.run_at && clock_() < *job.run_at) {
        job.status = JobStatus::Scheduled;
        schedule(PackedJob::pack(job), *job.run_at);
        return EnqueueResult{EnqueueOutcome::Ok, std::string(job.id)};
    }

    job.status = JobStatus::Pending;
    ChannelQueue& queue = queue_for(job.queue);
    // Checked before packing, so a rejected job costs no block and frees its id.
    if (queue.full()) {
        unfinished_.erase(slot);
        if (quelm_log::enabled(quelm_log::Level::warn, log_target)) {
            quelm_log::emit(quelm_log::Level::warn, log_target, "Queue channel full — rejecting job",
                            {{"queue", std::string(job.queue)}});
        }
        return EnqueueResult{EnqueueOutcome::Full, std::string(job.id)};
    }
    PackedJob packed = PackedJob::pack(job);
    (void)queue.try_push(packed);
    // Accepted, and the answer agrees with the queue's state: a queue this
    // job took to its high watermark or to its capacity asks the producer to
    // slow down.
    if (queue.state() != BackpressureState::normal) {
        if (quelm_log::enabled(quelm_log::Level::warn, log_target)) {
            quelm_log::emit(quelm_log::Level::warn, log_target, "Queue above high-watermark — applying backpressure",
                            {{"queue", std::string(job.queue)}});
        }
        return EnqueueResult{EnqueueOutcome::Backpressure, std::string(job.id)};
    }
    if (quelm_log::enabled(quelm_log::Level::debug, log_target)) {
        quelm_log::emit(quelm_log::Level::debug, log_target, "Job enqueued",
                        {{"queue", std::string(job.queue)}, {"job_id", std::string(job.id)}});
    }
    return EnqueueResult{EnqueueOutcome::Ok, std::string(job.id)};
}

QueueEngine::Listed QueueEngine::listed_for_dequeue(std::span<const std::string_view> names) {
    Listed listed;
    for (ChannelQueue* queue : listed_queues(names)) {
        if (!queue) continue;
        listed.waiting += queue->depth();
        listed.queues.push_back(queue);
    }
    return listed;
}

const PackedJob* QueueEngine::hand_out_next(const Listed& listed, std::optional<double>& now) {
    ChannelQueue* best = nullptr;
    for (ChannelQueue* queue : listed.queues) {
        // >=: among equal top priorities the queue listed last wins.
        if (!queue->empty() && (!best || queue->top_priority() >= best->top_priority())) best = queue;
    }
    if (!best) return nullptr;
    // The clock is read once per dequeue, so every job in a batch gets the same started_at.
    if (!now) now = clock_();
    PackedJob job = best->pop_top();
    job.set_time(PackedJob::Time::started_at, *now, JobStatus::Running);
    // Every waiting job holds its id's slot; the emplace is a safeguard.
    auto slot = unfinished_.find(job.id());
    if (slot == unfinished_.end()) slot = unfinished_.try_emplace(std::string(job.id())).first;
    // The job now lives as its id's value. A non-empty value is how complete and fail recognise a
    // handed-out job. The returned pointer lasts until unfinished_ changes.
    slot->second = std::move(job);
    ++processing_count_;
    return &slot->second;
}

std::vector<PackedJob> QueueEngine::dequeue(std::span<const std::string_view> names, std::size_t count) {
    std::vector<PackedJob> taken;
    dequeue_each(names, count, [&](const PackedJob& job) {
        // Reserving waits for the first job, so an empty dequeue allocates nothing. The cap of 64
        // keeps a huge count from preallocating.
        if (taken.empty()) taken.reserve(std::min<std::size_t>(count, 64));
        taken.push_back(job.clone());
    });
    return taken;
}

quelm_base::Result<const PackedJob*, QueueError> QueueEngine::complete(std::string_view id) {
    auto found = unfinished_.find(id);
    // An empty value means the job is waiting or delayed, not handed out, so it cannot be
    // completed or failed.
    if (found == unfinished_.end() || !found->second) return quelm_base::Err{QueueError::not_found};
    PackedJob done = std::move(found->second);
    done.set_time(PackedJob::Time::completed_at, clock_(), JobStatus::Completed);
    unfinished_.erase(found);
    --processing_count_;

    RingBuffer<PackedJob>* history = completed_.find(done.queue());
    if (!history) {
        history = &completed_.find_or_emplace(done.queue());
        history->reserve(completed_history_size);
    }
    // Keeps at most completed_history_size jobs; the 1001st completion drops the oldest.
    if (history->size() >= completed_history_size) history->pop_front();
    history->push_back(std::move(done));
    return &history->back();
}

quelm_base::Result<QueueJob, QueueError> QueueEngine::fail(std::string_view id, std::string error) {
    auto found = unfinished_.find(id);
    if (found == unfinished_.end() || !found->second) return quelm_base::Err{QueueError::not_found};
    QueueJob job = found->second.unpack();
    --processing_count_;

    // Saturates: a count carried over at the top of its range still ends
    // the job instead of wrapping round to a fresh start.
    if (job.attempts != UINT32_MAX) ++job.attempts;
    job.error = std::move(error);
    const double now = clock_();

    // Example with max_attempts 3 and a delay of 30: the first failure retries at now+30, the
    // second at now+60, and the third dead-letters the job. A max_attempts of 0 or 1 dead-letters
    // on the first failure.
    if (job.attempts < job.max_attempts) {
        job.status = JobStatus::Retry;
        const double at = now + back_off(job.retry_delay, job.attempts);
        job.run_at = at;
        found->second = PackedJob{};  // unfinished still: its id stays taken
        schedule(PackedJob::pack(job), at);
        return job;
    }

    unfinished_.erase(found);
    job.status = JobStatus::Failed;
    job.failed_at = now;
    const ChannelQueue* queue = queues_.find(job.queue);
    // A name with no queue uses the engine's default retention and ttl.
    const QueueConfig& config = queue ? queue->config() : default_config_;
    DeadLetterQueue& store = dead_letters_.find_or_emplace(job.queue, config.dlq_retention, config.dlq_ttl_secs);
    store.push(job, clock_());
    return job;
}

std::size_t QueueEngine::promote_scheduled() {
    if (scheduled_.empty()) return 0;
    const double now = clock_();
    std::size_t moved = 0;
    for (auto entry = scheduled_.begin(); entry != scheduled_.end();) {
        // A NaN key sorts first and compares false here: due at once.
        if (entry->first.value > now) break;
        std::vector<PackedJob>& jobs = entry->second;
        std::vector<PackedJob> kept;
        for (PackedJob& job : jobs) {
            // For a name seen for the first time, queue_for makes a queue with default_config_.
            ChannelQueue& queue = queue_for(job.queue());
            if (queue.full()) {
                // It keeps its place and its status for a later promotion.
                kept.push_back(std::move(job));
                continue;
            }
            job.set_status(JobStatus::Pending);
            (void)queue.try_push(job);
            ++moved;
            --scheduled_count_;
        }
        // A bucket with leftovers keeps only those, still in their original order.
        if (kept.empty()) {
            entry = scheduled_.erase(entry);
        } else {
            jobs = std::move(kept);
            ++entry;
        }
    }
    return moved;
}

std::optional<double> QueueEngine::next_due() const noexcept {
    if (scheduled_.empty()) return std::nullopt;
    return scheduled_.begin()->first.value;
}

std::size_t QueueEngine::queue_size(std::string_view name) const noexcept {
    const ChannelQueue* queue = queues_.find(name);
    return queue ? queue->depth() : 0;
}

QueueStats QueueEngine::stats() const {
    QueueStats stats;
    stats.queues.reserve(queues_.size());
    for (const auto& entry : queues_) stats.queues.emplace_back(entry.name, entry.value.depth());
    stats.watermarks = watermark_states();
    stats.processing = processing_count_;
    for (const auto& entry : dead_letters_) stats.dead_letter += entry.value.size();
    for (const auto& entry : completed_) stats.completed += entry.value.size();
    stats.scheduled = scheduled_count_;
    return stats;
}

void QueueEngine::configure_queue(std::string_view name, const QueueConfig& config) {
    // An existing queue keeps its jobs and takes the new config. Otherwise one is made with this
    // config, so later queue_for calls find it.
    if (ChannelQueue* queue = queues_.find(name)) {
        queue->set_config(config);
        return;
    }
    queues_.find_or_emplace(name, config);
}

BackpressureState QueueEngine::backpressure_state(std::string_view name) const noexcept {
    const ChannelQueue* queue = queues_.find(name);
    return queue ? queue->state() : BackpressureState::normal;
}

std::vector<std::pair<std::string, BackpressureState>> QueueEngine::watermark_states() const {
    std::vector<std::pair<std::string, BackpressureState>> states;
    states.reserve(queues_.size());
    for (const auto& entry : queues_) states.emplace_back(entry.name, entry.value.state());
    return states;
}

std::vector<PackedJob> QueueEngine::get_dead_letter(std::string_view name, std::size_t limit) const {
    const DeadLetterQueue* store = dead_letters_.find(name);
    return store ? store->newest(limit) : std::vector<PackedJob>{};
}

quelm_base::Result<QueueJob, QueueError> QueueEngine::retry_dead_letter(std::string_view id) {
    for (auto& entry : dead_letters_) {
        DeadLetterQueue& store = entry.value;
        // Stores are searched one after another, and the first holding the id wins.
        const auto position = store.find(id);
        if (!position) continue;
        // Checked before the job leaves its store, so that a job with
        // nowhere to go is still there afterwards.
        if (unfinished_.contains(id)) return quelm_base::Err{QueueError::duplicate_id};
        ChannelQueue& queue = queue_for(store.queue_at(*position));
        if (queue.full()) return quelm_base::Err{QueueError::queue_full};
        // Reserves the id as enqueue does, so the job counts as unfinished once it is back in its
        // queue.
        unfinished_.try_emplace(std::string(id));

        QueueJob job = store.take(*position);
        job.status = JobStatus::Pending;
        // Resetting attempts gives the job max_attempts fresh tries; run_at is cleared because it
        // goes straight to its queue.
        job.attempts = 0;
        job.error.reset();
        job.run_at.reset();
        PackedJob packed = PackedJob::pack(job);
        (void)queue.try_push(packed);
        return job;
    }
    return quelm_base::Err{QueueError::not_found};
}

std::size_t QueueEngine::purge_expired_dlq() {
    const double now = clock_();
    std::size_t removed = 0;
    // Every store purges against the same `now`.
    for (auto& entry : dead_letters_) removed += entry.value.purge(now);
    return removed;
}

}  // namespace quelm_queue
