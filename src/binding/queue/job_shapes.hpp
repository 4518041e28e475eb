// JobShapes: ready-made job dictionaries for the jobs a queue hands out.
// Jobs of one kind differ only in their id, payload, times, error and trace
// id; their queue, class, priority, status and attempt counts repeat. A
// job's dictionary is then a copy of its kind's template with those few
// values replaced: each key set costs a lookup and often a new number, so
// filling in seven fewer of them is most of the cost of handing a job out.
//
// The templates are ours alone (callers get copies they may change), hold
// only the repeated values, and keep the key order of a dictionary built
// key by key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "queue/packed_job.hpp"

namespace quelm_binding {

struct QueueState;

class JobShapes {
public:
    static constexpr std::size_t slot_count = 16;
    static constexpr std::size_t max_name_bytes = 64;

    // A new dictionary for `job` with every key in place and the values of
    // its kind filled in; the id, payload, times, error and trace id are
    // None, for the caller to set. Throws PythonError.
    PyRef dict_for(QueueState& st, const quelm_queue::PackedJob& job);

private:
    struct Shape {
        std::string queue;
        std::string job_class;
        double retry_delay = 0;
        std::uint32_t attempts = 0;
        std::uint32_t max_attempts = 0;
        std::uint8_t priority = 0;
        quelm_queue::JobStatus status{};
        std::uint8_t optional_keys = 0;
        PyRef dict;

        bool fits(const quelm_queue::PackedJob& job, std::uint8_t keys) const noexcept;
    };

    // Keeps `made`, a template for job's kind.
    static void remember(Shape& slot, PyRef made, const quelm_queue::PackedJob& job, std::uint8_t keys);
    static PyRef make_template(QueueState& st, const quelm_queue::PackedJob& job, std::uint8_t keys);

    std::array<Shape, slot_count> slots_{};
};

}  // namespace quelm_binding
