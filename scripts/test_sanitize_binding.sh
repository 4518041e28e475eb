#!/usr/bin/env bash
# The whole Python suite against the extension built with AddressSanitizer
# and UndefinedBehaviorSanitizer (make test-sanitize-binding).
#
# The sanitized extension is installed into a staging folder put first on
# PYTHONPATH, so the suite and every server it starts import it; the ASan
# runtime is preloaded (the interpreter itself is not instrumented) and
# Python allocates through malloc, so that its objects are checked too.
# AddressSanitizer's reports are collected rather than fatal, and the run
# fails if any concerns the project (see tests/sanitize/reports.py); an
# UndefinedBehaviorSanitizer report ends the process that met it.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/sanitize-binding
stage=$out/site
reports=$out/reports
rm -rf "$stage" "$reports"
mkdir -p "$stage" "$reports"

CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-2} .venv/bin/python -m pip install -q --no-build-isolation --no-deps \
  --target "$stage" \
  --config-settings=build-dir="$out/build" \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings=cmake.define.QUELM_SANITIZE=address,undefined \
  --config-settings=cmake.define.QUELM_SANITIZE_RECOVER=ON \
  .

# The C++ runtime too: ASan finds the real __cxa_throw only if it is loaded
# when ASan starts, and the interpreter does not link it.
runtimes="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
abs_reports=$(realpath "$reports")
export PYTHONPATH="$(realpath "$stage")${PYTHONPATH:+:$PYTHONPATH}"
export QUELM_SANITIZED=1
export PYTHONMALLOC=malloc
export LD_PRELOAD="$runtimes"
export ASAN_OPTIONS="halt_on_error=0:detect_leaks=1:log_path=$abs_reports/asan:allocator_may_return_null=1:detect_odr_violation=0"
# ASan's runtime prints UBSan's reports to standard error whatever log_path
# says, where a server's would go unread: each one ends its process
# instead, so that the test that met it fails and shows it.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="print_suppressions=0:exitcode=0"

# Arguments: pytest's, in place of the whole suite.
[ $# -gt 0 ] || set -- tests/python
rc=0
.venv/bin/python -m pytest -q -p no:cacheprovider "$@" || rc=$?
# The report scan runs without the sanitizer's runtime.
env -u LD_PRELOAD -u PYTHONMALLOC .venv/bin/python tests/sanitize/reports.py "$reports" || rc=1
exit $rc
