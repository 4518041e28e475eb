// Per-target level filter built from a directive string such as
// "quelm_core=warn,quelm_router=warn,error": a "target=level" directive
// applies to that target and to every target below it ("target::..."),
// a bare level is the default for all others.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/level.hpp"

namespace quelm_log {

class TargetFilter {
public:
    // Unknown levels and empty items are skipped; without a bare level the
    // default is error.
    static TargetFilter parse(std::string_view directives);

    LevelFilter ceiling_for(std::string_view target) const noexcept;
    bool enabled(Level level, std::string_view target) const noexcept {
        return passes(level, ceiling_for(target));
    }

private:
    struct Directive {
        std::string target;
        LevelFilter ceiling;
    };
    // The most specific (longest) matching target wins.
    std::vector<Directive> directives_;
    LevelFilter default_ = LevelFilter::error;
};

}  // namespace quelm_log
