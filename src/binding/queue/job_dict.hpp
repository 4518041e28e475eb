// The dictionaries NativeQueue hands out: jobs (keys in field order, the
// optional ones only when set) and statistics.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/toolkit/py_ref.hpp"
#include "queue/queue_engine.hpp"

namespace quelm_binding {

PyRef job_to_dict(const quelm_queue::PackedJob& job);
PyRef jobs_to_list(std::span<const quelm_queue::PackedJob> jobs);
PyRef stats_to_dict(const quelm_queue::QueueStats& stats);
PyRef states_to_dict(std::span<const std::pair<std::string, quelm_queue::BackpressureState>> states);
PyObject* state_text_object(quelm_queue::BackpressureState state) noexcept;  // borrowed
PyObject* outcome_text_object(quelm_queue::EnqueueOutcome outcome) noexcept;  // borrowed

}  // namespace quelm_binding
