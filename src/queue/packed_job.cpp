/*
 * Packs a job into one heap block: a fixed Header, then the six texts back to back in the order
 * id, queue, job_class, payload, error, trace_id, then the set optional times in run_at to
 * failed_at order, then any spare time slots. A text is found by summing the lengths before it. A
 * time is found by counting the set bits of `present` below its own. set_time inserts a time in
 * that order, shifting into spare room or moving to a bigger block. unpack rebuilds an owning
 * QueueJob, and clone copies without spare room.
 */
#include "queue/packed_job.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace quelm_queue {

namespace {

// How many of the four time bits of `present` are set: a table, since a
// build for any x86-64 calls out to a library routine for popcount.
int times_set(unsigned present) noexcept {
    static constexpr std::uint8_t set[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return set[present & 15u];
}

// Indices into Header::lengths and into the order pack writes the texts; text() and unpack both
// depend on this order.
constexpr int id_text = 0;
constexpr int queue_text = 1;
constexpr int job_class_text = 2;
constexpr int payload_text = 3;
constexpr int error_text = 4;
constexpr int trace_id_text = 5;
constexpr std::size_t usual_later_times = 2;

// Called for every text before the block is allocated, so an oversized field throws before any
// memory is taken.
std::uint32_t length_of(std::string_view text) {
    if (text.size() > max_job_field_bytes) throw std::length_error("job field longer than 4 GiB");
    return static_cast<std::uint32_t>(text.size());
}

}  // namespace

// The views point into `job`'s strings, so the result is usable only while `job` lives unchanged.
JobFields JobFields::of(const QueueJob& job) noexcept {
    JobFields fields;
    fields.id = job.id;
    fields.queue = job.queue;
    fields.job_class = job.job_class;
    fields.payload = job.payload;
    fields.priority = job.priority;
    fields.status = job.status;
    fields.attempts = job.attempts;
    fields.max_attempts = job.max_attempts;
    fields.retry_delay = job.retry_delay;
    fields.scheduled_at = job.scheduled_at;
    fields.run_at = job.run_at;
    fields.started_at = job.started_at;
    fields.completed_at = job.completed_at;
    fields.failed_at = job.failed_at;
    if (job.error) fields.error = *job.error;
    if (job.trace_id) fields.trace_id = *job.trace_id;
    return fields;
}

PackedJob PackedJob::pack(const JobFields& job) {
    Header header{};
    header.retry_delay = job.retry_delay;
    header.scheduled_at = job.scheduled_at;
    header.attempts = job.attempts;
    header.max_attempts = job.max_attempts;
    header.priority = job.priority;
    header.status = job.status;

    double times[4];
    std::size_t time_count = 0;
    // Times are stored in bit order, so the n-th stored double is the n-th set bit of `present`
    // counting up from bit 0.
    const std::optional<double>* optional_times[] = {&job.run_at, &job.started_at, &job.completed_at, &job.failed_at};
    for (int i = 0; i < 4; ++i) {
        if (*optional_times[i]) {
            header.present |= static_cast<std::uint8_t>(1u << i);
            times[time_count++] = **optional_times[i];
        }
    }
    if (job.error) header.present |= has_error;
    if (job.trace_id) header.present |= has_trace_id;

    // An absent error or trace_id becomes an empty view of length 0 and takes no bytes; only the
    // present bits tell absent from empty.
    const std::string_view texts[6] = {job.id,        job.queue,
                                       job.job_class, job.payload,
                                       job.error.value_or(std::string_view()),
                                       job.trace_id.value_or(std::string_view())};
    // Room for the times a job usually gets later (started, completed), so
    // that setting them needs no new block and no copy.
    header.spare_times = static_cast<std::uint8_t>(std::min<std::size_t>(usual_later_times, 4 - time_count));
    // Example: with only run_at set, time_count is 1 and spare_times is 2, so three doubles follow
    // the texts; with all four set, spare is 0.
    std::size_t total = sizeof(Header) + (time_count + header.spare_times) * sizeof(double);
    for (int i = 0; i < 6; ++i) {
        header.lengths[i] = length_of(texts[i]);
        total += texts[i].size();
    }

    PackedJob packed;
    // Raw storage from operator new, matching Release's operator delete; everything is written in
    // with memcpy.
    packed.block_.reset(static_cast<std::byte*>(::operator new(total)));
    std::byte* out = packed.block_.get();
    std::memcpy(out, &header, sizeof(Header));
    out += sizeof(Header);
    for (const std::string_view text : texts) {
        // memcpy from a null pointer is undefined even for zero bytes, and an empty view may carry
        // one.
        if (!text.empty()) std::memcpy(out, text.data(), text.size());
        out += text.size();
    }
    std::memcpy(out, times, time_count * sizeof(double));
    return packed;
}

std::size_t PackedJob::text_bytes() const noexcept {
    std::size_t bytes = 0;
    for (std::uint32_t length : header().lengths) bytes += length;
    return bytes;
}

// For example, payload (index 3) starts after the id, queue and job_class lengths. `index` must be
// one of the six text indices.
std::string_view PackedJob::text(int index) const noexcept {
    const Header& h = header();
    const std::byte* at = texts();
    for (int i = 0; i < index; ++i) at += h.lengths[i];
    return {reinterpret_cast<const char*>(at), h.lengths[index]};
}

std::string_view PackedJob::id() const noexcept { return text(id_text); }
std::string_view PackedJob::queue() const noexcept { return text(queue_text); }
std::string_view PackedJob::job_class() const noexcept { return text(job_class_text); }
std::string_view PackedJob::payload() const noexcept { return text(payload_text); }

std::optional<std::string_view> PackedJob::error() const noexcept {
    if (!(header().present & has_error)) return std::nullopt;
    return text(error_text);
}

std::optional<std::string_view> PackedJob::trace_id() const noexcept {
    if (!(header().present & has_trace_id)) return std::nullopt;
    return text(trace_id_text);
}

std::optional<double> PackedJob::time(Time which) const noexcept {
    const unsigned bit = 1u << static_cast<unsigned>(which);
    const std::uint8_t present = header().present;
    if (!(present & bit)) return std::nullopt;
    // Slot is the number of present times below this one. For present 0b0101 (run_at,
    // completed_at), completed_at has bit 4, mask 3, one bit set, so slot 1.
    const int slot = times_set(present & (bit - 1));
    double value;
    // memcpy is used because the times follow texts of any length and need not be 8-byte aligned.
    std::memcpy(&value, times() + slot * sizeof(double), sizeof(double));
    return value;
}

std::size_t PackedJob::block_size() const noexcept {
    // Only present times are counted, not spare room, so this is the end of the live data that
    // clone copies and set_time shifts.
    return sizeof(Header) + text_bytes() + times_set(header().present) * sizeof(double);
}

PackedJob PackedJob::clone() const {
    const std::size_t size = block_size();
    PackedJob copy;
    copy.block_.reset(static_cast<std::byte*>(::operator new(size)));
    std::memcpy(copy.block_.get(), block_.get(), size);
    // The copy is sized exactly, so it has no spare room, and its next new time takes a new block.
    copy.header_mut().spare_times = 0;
    return copy;
}

void PackedJob::set_time(Time which, double value, JobStatus status) {
    Header& h = header_mut();
    const unsigned bit = 1u << static_cast<unsigned>(which);
    // For a new bit this is the insertion point. For example, started_at with present 0b0101 goes
    // to slot 1, between run_at and completed_at.
    const int slot = times_set(h.present & (bit - 1));
    std::byte* const at = times_mut() + static_cast<std::size_t>(slot) * sizeof(double);
    h.status = status;
    if (h.present & bit) {
        std::memcpy(at, &value, sizeof(double));
        return;
    }
    // The bytes of the present times from the slot to the end, which must move up one double.
    const std::size_t after = block_size() - static_cast<std::size_t>(at - block_.get());
    if (h.spare_times > 0) {
        // The later times move up one slot, into the room kept at the end.
        std::memmove(at + sizeof(double), at, after);
        std::memcpy(at, &value, sizeof(double));
        h.present |= static_cast<std::uint8_t>(bit);
        --h.spare_times;
        return;
    }
    const std::size_t before = static_cast<std::size_t>(at - block_.get());
    // With no spare room, this builds a block one double larger: the bytes before the slot, the
    // value, then the rest. Assigning it frees the old block.
    std::unique_ptr<std::byte[], Release> grown(static_cast<std::byte*>(::operator new(before + sizeof(double) + after)));
    std::memcpy(grown.get(), block_.get(), before);
    std::memcpy(grown.get() + before, &value, sizeof(double));
    std::memcpy(grown.get() + before + sizeof(double), at, after);
    block_ = std::move(grown);
    // Reread through header_mut because `h` referred to the freed block.
    header_mut().present |= static_cast<std::uint8_t>(bit);
}

QueueJob PackedJob::unpack() const {
    const Header& h = header();
    QueueJob job;
    job.retry_delay = h.retry_delay;
    job.scheduled_at = h.scheduled_at;
    job.attempts = h.attempts;
    job.max_attempts = h.max_attempts;
    job.priority = h.priority;
    job.status = h.status;

    const std::byte* time = times();
    std::optional<double>* optional_times[] = {&job.run_at, &job.started_at, &job.completed_at, &job.failed_at};
    for (int i = 0; i < 4; ++i) {
        if (h.present & (1u << i)) {
            double value;
            std::memcpy(&value, time, sizeof(double));
            *optional_times[i] = value;
            time += sizeof(double);
        }
    }

    const char* at = reinterpret_cast<const char*>(texts());
    std::string_view fields[6];
    for (int i = 0; i < 6; ++i) {
        fields[i] = {at, h.lengths[i]};
        at += h.lengths[i];
    }
    job.id.assign(fields[id_text]);
    job.queue.assign(fields[queue_text]);
    job.job_class.assign(fields[job_class_text]);
    job.payload.assign(fields[payload_text]);
    if (h.present & has_error) job.error.emplace(fields[error_text]);
    if (h.present & has_trace_id) job.trace_id.emplace(fields[trace_id_text]);
    return job;
}

}  // namespace quelm_queue
