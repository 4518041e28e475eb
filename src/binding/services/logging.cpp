#include "binding/services/logging.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "log/log.hpp"

namespace quelm_binding {

namespace {

constexpr const char* normal_directives = "quelm_core=warn,quelm_router=warn,quelm_py=warn,error";
constexpr const char* debug_directives = "quelm_core=debug,quelm_router=debug,quelm_py=debug,info";

bool colour_wanted() noexcept {
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || *no_color == '\0';
}

PyObject* init_logging(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("init_logging", {"py_debug"}, 0);
        std::array<PyObject*, 1> a;
        sig.parse(args, nargs, kwnames, a);
        bool debug = a[0] ? to_bool(a[0], "py_debug") : false;
        // A second call keeps the first configuration; that is not an error.
        (void)quelm_log::install(debug ? debug_directives : normal_directives, colour_wanted());
        Py_RETURN_NONE;
    });
}

// The native levels have no "critical": nothing logged here is that severe,
// so it shows nothing. The command line's own errors (an address in use)
// are printed on standard error whatever the level.
std::optional<std::string_view> directives_for_level(std::string_view level) noexcept {
    if (level == "critical") return "off";
    if (level == "error") return "error";
    if (level == "warning") return "warn";
    if (level == "info" || level == "debug" || level == "trace") return level;
    return std::nullopt;
}

}  // namespace

bool install_log_level(std::string_view level) {
    const auto directives = directives_for_level(level);
    if (!directives) return false;
    (void)quelm_log::install(*directives, colour_wanted() && ::isatty(STDOUT_FILENO) == 1);
    return true;
}

PyMethodDef init_logging_def = {
    "init_logging", as_method(init_logging), METH_FASTCALL | METH_KEYWORDS,
    "init_logging(py_debug=False)\n--\n\n"
    "Switch on native log output on standard output (first call wins).\n\n"
    "Normal mode shows warnings and errors of the HTTP server; py_debug=True\n"
    "adds its info and debug events and the info events of the other services."};

}  // namespace quelm_binding
