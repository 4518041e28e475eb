// AcceptBackoff: how long the accept loop pauses after a failure that
// retrying at once cannot mend (no descriptors or memory left), and when such
// failures are reported, so that a process out of descriptors neither spins
// nor floods its log.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace quelm_core {

class AcceptBackoff {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds first_pause{50};
    static constexpr std::chrono::milliseconds longest_pause{500};
    // Repeated failures are logged at most this often.
    static constexpr std::chrono::milliseconds report_interval{1000};

    // Failures that last until descriptors or memory are freed elsewhere.
    static bool applies(const boost::system::error_code& ec) noexcept {
        namespace error = boost::asio::error;
        return ec == error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
               ec == error::no_buffer_space || ec == error::no_memory;
    }

    struct Step {
        std::chrono::milliseconds pause;
        // Whether this failure is to be logged, with the failures since the
        // previous report (this one included) and the time they span.
        bool report = false;
        std::size_t failures = 0;
        clock::duration span{};
    };

    Step failed(clock::time_point now) noexcept {
        pause_ = pause_.count() == 0 ? first_pause : std::min(pause_ * 2, longest_pause);
        ++unreported_;
        Step step{pause_};
        if (unreported_ == 1 && !reported_once_) {
            // The first failure of a run of them is reported at once.
            step.report = true;
        } else if (now - last_report_ >= report_interval) {
            step.report = true;
        }
        if (step.report) {
            step.failures = unreported_;
            step.span = reported_once_ ? now - last_report_ : clock::duration{};
            unreported_ = 0;
            reported_once_ = true;
            last_report_ = now;
        }
        return step;
    }

    // An accept went through: the next failure starts afresh.
    void succeeded() noexcept {
        pause_ = std::chrono::milliseconds{0};
        unreported_ = 0;
        reported_once_ = false;
    }

private:
    std::chrono::milliseconds pause_{0};
    std::size_t unreported_ = 0;
    bool reported_once_ = false;
    clock::time_point last_report_{};
};

}  // namespace quelm_core
