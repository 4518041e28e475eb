// Shared by the decoder targets: a broken invariant prints both trees (cut
// short) and aborts, so libFuzzer keeps the input as a crash.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include "serde/json_value.hpp"

namespace quelm_fuzz {

inline void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
}

inline void require_same(const quelm_serde::JsonValue& first, const quelm_serde::JsonValue& again, const char* what) {
    if (first == again) return;
    const std::string a = quelm_serde::debug_string(first);
    const std::string b = quelm_serde::debug_string(again);
    std::fprintf(stderr, "broken invariant: %s\n  first: %.400s\n  again: %.400s\n", what, a.c_str(), b.c_str());
    std::abort();
}

}  // namespace quelm_fuzz
