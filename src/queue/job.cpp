/*
 * Gives job statuses their text and builds new jobs whose creation time doubles as the
 * scheduled_at ordering key.
 */
#include "queue/job.hpp"

#include <utility>

namespace quelm_queue {

std::string_view status_text(JobStatus status) noexcept {
    switch (status) {
        case JobStatus::Pending: return "pending";
        case JobStatus::Scheduled: return "scheduled";
        case JobStatus::Running: return "running";
        case JobStatus::Completed: return "completed";
        case JobStatus::Failed: return "failed";
        case JobStatus::Retry: return "retry";
    }
    // Reached only for a value outside the six enumerators.
    return "pending";
}

QueueJob QueueJob::create(std::string id, std::string queue, std::string job_class, double now) {
    QueueJob job;
    job.id = std::move(id);
    job.queue = std::move(queue);
    job.job_class = std::move(job_class);
    job.scheduled_at = now;
    return job;
}

}  // namespace quelm_queue
