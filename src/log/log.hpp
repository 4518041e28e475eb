// Process-wide log output for every native subsystem. Nothing is written
// until install() succeeds once; later installs change nothing. Events are
// filtered per target before any formatting work is done.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "log/level.hpp"

namespace quelm_log {

struct Field {
    std::string_view name;
    std::string value;
};

// Cheap check (one atomic load, a few prefix compares); false before install.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one line: timestamp, level, target, message, then each field as
// name=value. The caller has checked enabled() or accepts the cost.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Writes one line to `stream` whatever set_output() chose: for lines that
// have a stream of their own (the access log keeps to standard output).
enum class Output : std::uint8_t { stdout_stream, stderr_stream };
void emit_to(Output stream, Level level, std::string_view target, std::string_view message);

enum class InstallResult { installed, already_installed };

// Installs the process-wide output with the given filter directives. The
// first installation wins for the life of the process.
InstallResult install(std::string_view directives, bool colour);

// Where emit() writes from now on: standard output (the default) or
// standard error. May be called before or after install(), from any thread.
void set_output(Output stream) noexcept;
Output output() noexcept;

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quelm_log
