/*
 * Table-driven check of TargetFilter: each case parses a directive string and asks whether a level
 * is enabled for a target. A directive either names a target with a level or gives a bare level as
 * the default for all other targets. The most specific matching target decides, and a name only
 * matches itself or its "::" children, never a longer name that shares its prefix.
 */
#include "log/filter.hpp"

#include <gtest/gtest.h>

namespace {

using quelm_log::Level;
using quelm_log::TargetFilter;

struct FilterCase {
    const char* directives;
    const char* target;
    Level level;
    bool expected;
};

// Parameterized fixture: the single test body below runs once for each FilterCase value.
class target_filter_test : public ::testing::TestWithParam<FilterCase> {};

TEST_P(target_filter_test, decides_by_most_specific_target) {
    const auto& c = GetParam();
    // The directives and target are printed on failure so that the failing parameter can be
    // identified.
    EXPECT_EQ(TargetFilter::parse(c.directives).enabled(c.level, c.target), c.expected)
        << c.directives << " / " << c.target;
}

// Three crates at warn, with a bare default of error for every other target.
constexpr const char* normal = "quelm_core=warn,quelm_router=warn,quelm_py=warn,error";
// The same three crates at debug, with a bare default of info.
constexpr const char* debug = "quelm_core=debug,quelm_router=debug,quelm_py=debug,info";

INSTANTIATE_TEST_SUITE_P(
    directives, target_filter_test,
    ::testing::Values(
        // Directive targets cover themselves and their "::" children only.
        FilterCase{normal, "quelm_core::server", Level::warn, true},
        FilterCase{normal, "quelm_core::server", Level::info, false},
        FilterCase{normal, "quelm_core", Level::warn, true},
        FilterCase{normal, "quelm_core_extra", Level::warn, false},
        FilterCase{normal, "quelm_corex::server", Level::warn, false},
        // Targets no directive names fall under the bare default.
        FilterCase{normal, "_quelm_engine::handler", Level::error, true},
        FilterCase{normal, "_quelm_engine::handler", Level::warn, false},
        FilterCase{normal, "quelm_queue::engine", Level::warn, false},
        FilterCase{debug, "quelm_core::server", Level::info, true},
        FilterCase{debug, "quelm_core::connection", Level::debug, true},
        FilterCase{debug, "quelm_core::connection", Level::trace, false},
        FilterCase{debug, "quelm_queue::engine", Level::info, true},
        FilterCase{debug, "quelm_queue::engine", Level::debug, false},
        FilterCase{debug, "_quelm_engine::scheduler", Level::info, true},
        // The longest matching directive wins whatever the order.
        FilterCase{"a=error,a::b=trace,warn", "a::b::c", Level::trace, true},
        FilterCase{"a::b=trace,a=error,warn", "a::x", Level::warn, false},
        // Without a bare level only errors pass; unknown levels are ignored.
        FilterCase{"a=info", "b", Level::error, true},
        FilterCase{"a=info", "b", Level::warn, false},
        FilterCase{"a=loud,info", "a", Level::info, true},
        FilterCase{"off", "a", Level::error, false}));

}  // namespace
