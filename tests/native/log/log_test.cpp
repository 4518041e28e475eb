// The process-wide output: each case runs in its own process (CTest runs
// discovered cases one by one), so each may install afresh.
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using quelm_log::Level;

constexpr const char* normal = "quelm_core=warn,quelm_router=warn,quelm_py=warn,error";

// Runs body while gtest redirects stdout, and returns what it printed.
std::string capture(auto&& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// Before install, enabled() reports false, and neither log() nor emit() prints anything, even at
// error.
TEST(log_output_test, nothing_is_written_before_install) {
    auto out = capture([] {
        EXPECT_FALSE(quelm_log::enabled(Level::error, "quelm_core::server"));
        quelm_log::log(Level::error, "quelm_core::server", "Accept error: {}", "boom");
        quelm_log::emit(Level::error, "quelm_core::server", "direct");
    });
    EXPECT_EQ(out, "");
}

TEST(log_output_test, writes_one_plain_line_per_event_with_fields) {
    // installed confirms that no earlier install happened in this process.
    ASSERT_EQ(quelm_log::install(normal, false), quelm_log::InstallResult::installed);
    auto out = capture([] {
        quelm_log::log(Level::warn, "quelm_core::server", "Max connections reached, rejecting {}", "127.0.0.1:5");
        quelm_log::log(Level::info, "quelm_core::server", "hidden at info");
        quelm_log::emit(Level::error, "quelm_queue::engine", "Job failed", {{"queue", "emails"}, {"job_id", "j-1"}});
    });
    // Each line has a UTC timestamp with microseconds, the level right-aligned to five characters,
    // the target, a colon and the message, then any key=value fields. The info line is absent
    // because quelm_core is filtered at warn.
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN quelm_core::server: Max connections reached, rejecting 127\.0\.0\.1:5
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR quelm_queue::engine: Job failed queue=emails job_id=j-1
)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
    // The absence of an ESC byte shows that passing false to install turned colour off.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(log_output_test, first_installation_wins) {
    ASSERT_EQ(quelm_log::install(normal, false), quelm_log::InstallResult::installed);
    // The second install is refused, and neither its trace level nor its colour takes effect, as
    // the checks below show.
    EXPECT_EQ(quelm_log::install("trace", true), quelm_log::InstallResult::already_installed);
    EXPECT_FALSE(quelm_log::enabled(Level::info, "quelm_core::server"));
    auto out = capture([] { quelm_log::log(Level::warn, "a", "still uncoloured"); });
    EXPECT_EQ(out, "");  // "a" falls under the default (error)
    out = capture([] { quelm_log::log(Level::error, "a", "still uncoloured"); });
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

struct Streams {
    std::string out;
    std::string err;
};

Streams capture_both(auto&& body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    Streams s;
    s.err = testing::internal::GetCapturedStderr();
    s.out = testing::internal::GetCapturedStdout();
    return s;
}

// emit() follows set_output(); emit_to() keeps to the stream it names.
TEST(log_output_test, output_selects_the_stream_of_server_lines_only) {
    // Right after install, ordinary lines go to stdout.
    ASSERT_EQ(quelm_log::install("info", false), quelm_log::InstallResult::installed);
    EXPECT_EQ(quelm_log::output(), quelm_log::Output::stdout_stream);
    struct Row {
        quelm_log::Output chosen;
        bool server_on_stderr;
    };
    // Each row chooses where ordinary lines go and states which stream should then hold the server
    // line.
    for (const Row& row : {Row{quelm_log::Output::stderr_stream, true}, Row{quelm_log::Output::stdout_stream, false}}) {
        quelm_log::set_output(row.chosen);
        const Streams s = capture_both([] {
            quelm_log::log(Level::info, "quelm_core::server", "server line");
            // emit_to stays on the stream it names, whatever set_output chose, so the access line
            // is always on stdout and the pinned line always on stderr.
            quelm_log::emit_to(quelm_log::Output::stdout_stream, Level::info, "quelm_core::access", "access line");
            quelm_log::emit_to(quelm_log::Output::stderr_stream, Level::info, "quelm_core::x", "pinned line");
        });
        SCOPED_TRACE(row.server_on_stderr ? "stderr" : "stdout");
        const std::string& server_stream = row.server_on_stderr ? s.err : s.out;
        const std::string& other_stream = row.server_on_stderr ? s.out : s.err;
        EXPECT_NE(server_stream.find("quelm_core::server: server line"), std::string::npos) << server_stream;
        EXPECT_EQ(other_stream.find("server line"), std::string::npos) << other_stream;
        EXPECT_NE(s.out.find("quelm_core::access: access line"), std::string::npos) << s.out;
        EXPECT_EQ(s.err.find("access line"), std::string::npos) << s.err;
        EXPECT_NE(s.err.find("quelm_core::x: pinned line"), std::string::npos) << s.err;
        EXPECT_EQ(s.out.find("pinned line"), std::string::npos) << s.out;
    }
}

TEST(log_output_test, colour_marks_the_level) {
    ASSERT_EQ(quelm_log::install("info", true), quelm_log::InstallResult::installed);
    auto out = capture([] { quelm_log::log(Level::info, "quelm_core::server", "coloured"); });
    // Once colour is on, an ESC[ sequence appears alongside the level name and the plain target
    // and message.
    EXPECT_NE(out.find("\x1b["), std::string::npos) << out;
    EXPECT_NE(out.find("INFO"), std::string::npos);
    EXPECT_NE(out.find("quelm_core::server: coloured"), std::string::npos);
}

}  // namespace
