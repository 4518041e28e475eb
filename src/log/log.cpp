/*
 * Sends the process's log events through spdlog once install() has published a Subscriber holding
 * the parsed target filter and one logger each for standard output and standard error. enabled()
 * consults that filter, while emit() and emit_to() only format "target: message name=value" and
 * write it to the chosen stream. Before install() every call is a no-op, and a published
 * Subscriber is never replaced.
 */
#include "log/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <memory>

#include "log/filter.hpp"

namespace quelm_log {

namespace {

constexpr spdlog::level::level_enum to_spdlog(Level level) noexcept {
    switch (level) {
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
        case Level::debug: return spdlog::level::debug;
        case Level::trace: return spdlog::level::trace;
    }
    // Reached only for a value outside the five enumerators.
    return spdlog::level::info;
}

// Renders the level as an upper-case word padded to five columns, so the
// targets line up whatever the level.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    // Every level other than err, warn, info and debug prints as TRACE; the leading space keeps
    // each word at five characters.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text;
        switch (msg.level) {
            case spdlog::level::err: text = "ERROR"; break;
            case spdlog::level::warn: text = " WARN"; break;
            case spdlog::level::info: text = " INFO"; break;
            case spdlog::level::debug: text = "DEBUG"; break;
            default: text = "TRACE"; break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Read only through a const pointer once published, so readers on any thread take no lock.
struct Subscriber {
    TargetFilter filter;
    std::shared_ptr<spdlog::logger> out;
    std::shared_ptr<spdlog::logger> err;

    spdlog::logger& on(Output stream) const { return stream == Output::stderr_stream ? *err : *out; }
};

std::atomic<Output> chosen_output{Output::stdout_stream};

// Installed once and never freed: events may be emitted from detached
// threads until the very end of the process.
std::atomic<const Subscriber*> installed{nullptr};

template <class Sink>
std::shared_ptr<spdlog::logger> make_logger(bool colour, const char* name) {
    auto mode = colour ? spdlog::color_mode::always : spdlog::color_mode::never;
    auto sink = std::make_shared<Sink>(mode);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // %^ and %$ bound the colour range to the level word; timestamps are UTC to match the trailing
    // Z.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    sink->set_formatter(std::move(formatter));
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    // Both are trace, so spdlog drops nothing the target filter let through and flushes each line
    // as written.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

void write_line(Output stream, Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) {
    // Acquire pairs with install()'s exchange, so the Subscriber is seen fully built; without one
    // the line is dropped before any formatting.
    const Subscriber* s = installed.load(std::memory_order_acquire);
    if (s == nullptr) return;
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "{}: {}", target, message);
    // E.g. message "done" with fields a=1 and b=x under target core gives "core: done a=1 b=x".
    for (const auto& field : fields) fmt::format_to(std::back_inserter(line), " {}={}", field.name, field.value);
    s->on(stream).log(to_spdlog(level), std::string_view(line.data(), line.size()));
}

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
    const Subscriber* s = installed.load(std::memory_order_acquire);
    return s != nullptr && s->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    write_line(chosen_output.load(std::memory_order_relaxed), level, target, message, fields);
}

void emit_to(Output stream, Level level, std::string_view target, std::string_view message) {
    write_line(stream, level, target, message, {});
}

void set_output(Output stream) noexcept { chosen_output.store(stream, std::memory_order_relaxed); }

Output output() noexcept { return chosen_output.load(std::memory_order_relaxed); }

InstallResult install(std::string_view directives, bool colour) {
    // Avoids building two loggers when one is already installed; the exchange below still settles
    // a race between two first calls.
    if (installed.load(std::memory_order_acquire) != nullptr) return InstallResult::already_installed;
    auto candidate = std::make_unique<Subscriber>(
        Subscriber{TargetFilter::parse(directives),
                   make_logger<spdlog::sinks::stdout_color_sink_mt>(colour, "quelm"),
                   make_logger<spdlog::sinks::stderr_color_sink_mt>(colour, "quelm-stderr")});
    const Subscriber* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, candidate.get(), std::memory_order_acq_rel)) {
        return InstallResult::already_installed;
    }
    // Released only after winning, so the published Subscriber lives to process exit; a loser's
    // candidate is freed by its unique_ptr.
    candidate.release();
    return InstallResult::installed;
}

}  // namespace quelm_log
