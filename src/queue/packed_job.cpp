#include "queue/packed_job.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace quelm_queue {

namespace {

constexpr int id_text = 0;
constexpr int queue_text = 1;
constexpr int job_class_text = 2;
constexpr int payload_text = 3;
constexpr int error_text = 4;
constexpr int trace_id_text = 5;
constexpr std::size_t usual_later_times = 2;

std::uint32_t length_of(std::string_view text) {
    if (text.size() > max_job_field_bytes) throw std::length_error("job field longer than 4 GiB");
    return static_cast<std::uint32_t>(text.size());
}

}  // namespace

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
    const std::optional<double>* optional_times[] = {&job.run_at, &job.started_at, &job.completed_at, &job.failed_at};
    for (int i = 0; i < 4; ++i) {
        if (*optional_times[i]) {
            header.present |= static_cast<std::uint8_t>(1u << i);
            times[time_count++] = **optional_times[i];
        }
    }
    if (job.error) header.present |= has_error;
    if (job.trace_id) header.present |= has_trace_id;

    const std::string_view texts[6] = {job.id,        job.queue,
                                       job.job_class, job.payload,
                                       job.error.value_or(std::string_view()),
                                       job.trace_id.value_or(std::string_view())};
    // Room for the times a job usually gets later (started, completed), so
    // that setting them needs no new block and no copy.
    header.spare_times = static_cast<std::uint8_t>(std::min<std::size_t>(usual_later_times, 4 - time_count));
    std::size_t total = sizeof(Header) + (time_count + header.spare_times) * sizeof(double);
    for (int i = 0; i < 6; ++i) {
        header.lengths[i] = length_of(texts[i]);
        total += texts[i].size();
    }

    PackedJob packed;
    packed.block_.reset(static_cast<std::byte*>(::operator new(total)));
    std::byte* out = packed.block_.get();
    std::memcpy(out, &header, sizeof(Header));
    out += sizeof(Header);
    std::memcpy(out, times, time_count * sizeof(double));
    out += time_count * sizeof(double);
    for (const std::string_view text : texts) {
        if (!text.empty()) std::memcpy(out, text.data(), text.size());
        out += text.size();
    }
    return packed;
}

const std::byte* PackedJob::texts() const noexcept {
    return times() + std::popcount(static_cast<unsigned>(header().present & 15u)) * sizeof(double);
}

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
    // Slot index: how many present times come before this one.
    const int slot = std::popcount(static_cast<unsigned>(present & (bit - 1)));
    double value;
    std::memcpy(&value, times() + slot * sizeof(double), sizeof(double));
    return value;
}

std::size_t PackedJob::block_size() const noexcept {
    const Header& h = header();
    std::size_t size = static_cast<std::size_t>(texts() - block_.get());
    for (std::uint32_t length : h.lengths) size += length;
    return size;
}

PackedJob PackedJob::clone() const {
    const std::size_t size = block_size();
    PackedJob copy;
    copy.block_.reset(static_cast<std::byte*>(::operator new(size)));
    std::memcpy(copy.block_.get(), block_.get(), size);
    copy.header_mut().spare_times = 0;
    return copy;
}

void PackedJob::set_time(Time which, double value, JobStatus status) {
    Header& h = header_mut();
    const unsigned bit = 1u << static_cast<unsigned>(which);
    const int slot = std::popcount(static_cast<unsigned>(h.present & (bit - 1)));
    std::byte* const at = block_.get() + sizeof(Header) + static_cast<std::size_t>(slot) * sizeof(double);
    h.status = status;
    if (h.present & bit) {
        std::memcpy(at, &value, sizeof(double));
        return;
    }
    const std::size_t after = block_size() - static_cast<std::size_t>(at - block_.get());
    if (h.spare_times > 0) {
        // The later times and the texts move up one slot within the block.
        std::memmove(at + sizeof(double), at, after);
        std::memcpy(at, &value, sizeof(double));
        h.present |= static_cast<std::uint8_t>(bit);
        --h.spare_times;
        return;
    }
    const std::size_t before = static_cast<std::size_t>(at - block_.get());
    std::unique_ptr<std::byte[], Release> grown(static_cast<std::byte*>(::operator new(before + sizeof(double) + after)));
    std::memcpy(grown.get(), block_.get(), before);
    std::memcpy(grown.get() + before, &value, sizeof(double));
    std::memcpy(grown.get() + before + sizeof(double), at, after);
    block_ = std::move(grown);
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

    const char* at = reinterpret_cast<const char*>(time);
    std::string_view texts[6];
    for (int i = 0; i < 6; ++i) {
        texts[i] = {at, h.lengths[i]};
        at += h.lengths[i];
    }
    job.id.assign(texts[id_text]);
    job.queue.assign(texts[queue_text]);
    job.job_class.assign(texts[job_class_text]);
    job.payload.assign(texts[payload_text]);
    if (h.present & has_error) job.error.emplace(texts[error_text]);
    if (h.present & has_trace_id) job.trace_id.emplace(texts[trace_id_text]);
    return job;
}

}  // namespace quelm_queue
