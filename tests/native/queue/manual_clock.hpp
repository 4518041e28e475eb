// A clock the test moves by hand, shared with the engine it is given to.
#pragma once

#include <memory>

#include "queue/clock.hpp"

namespace quelm_queue::testing {

class ManualClock {
public:
    explicit ManualClock(double start = 1'700'000'000.0) : now_(std::make_shared<double>(start)) {}

    Clock clock() const {
        return [now = now_] { return *now; };
    }
    double now() const { return *now_; }
    void advance(double seconds) { *now_ += seconds; }
    void set(double value) { *now_ = value; }

private:
    std::shared_ptr<double> now_;
};

}  // namespace quelm_queue::testing
