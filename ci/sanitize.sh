#!/usr/bin/env bash
# Sanitizer run: builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# (no recovery) into a private directory, then runs the whole test suite and a bounded
# fuzz of the Python surface against it. Any sanitizer report, in the test process or in
# a child it starts, fails the run, even one a test would have tolerated.
#
# usage: ci/sanitize.sh [FUZZ_SECONDS] [-- PYTEST_ARGS...]
#   FUZZ_SECONDS  time for the fuzz run on the sanitized build (default 60; 0 skips it)
#   TESSARIN_SANITIZE_DIR  keep the build there instead of a temporary directory
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fuzz_seconds=60
if [[ $# -gt 0 && $1 != -- ]]; then fuzz_seconds=$1; shift; fi
[[ ${1:-} == -- ]] && shift

# The interpreter itself, not a launcher script: the runtime is preloaded into Python only.
python=$(python -c 'import sys; print(sys.executable)')
work=${TESSARIN_SANITIZE_DIR:-$(mktemp -d)}
[[ -z ${TESSARIN_SANITIZE_DIR:-} ]] && trap 'rm -rf "$work"' EXIT
mkdir -p "$work/reports"
rm -f "$work"/reports/*

"$python" -m pip install --quiet 'pytest>=7'
# A build directory of its own, so the regular build's cache is left alone. Assertions
# stay on (-O1 -g without NDEBUG) so that the core's invariants are checked too, and
# warnings stop the build as they stop every CI build.
"$python" -m pip install --quiet --no-deps --upgrade --target "$work/site" \
    -C cmake.define.TESSARIN_SANITIZE=ON \
    -C cmake.define.TESSARIN_WERROR=ON \
    -C cmake.build-type=RelWithDebInfo \
    "-C" "cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
    -C build-dir="$work/build" \
    "$root"

# libstdc++ is preloaded with the runtime: the interpreter does not link it, and the
# runtime must find the real __cxa_throw when it starts, or the first C++ exception aborts.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
# Python's own allocator hides its blocks from the sanitizer; malloc shows every one.
export PYTHONMALLOC=malloc
export PYTHONPATH="$work/site${PYTHONPATH:+:$PYTHONPATH}"
# Leak detection stays on: the interpreter frees or keeps reachable all it allocates, so a
# report is a leak of ours. Reports go to files so that children's reports are seen too.
export ASAN_OPTIONS="detect_leaks=1:log_path=$work/reports/asan:log_exe_name=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/reports/ubsan:log_exe_name=1"
# Tests that need the plain allocator (address-space caps, memory measurements) skip on it.
export TESSARIN_SANITIZER=1

"$python" -c "import tessarin, sys; assert tessarin.__file__.startswith('$work/site'), tessarin.__file__"

status=0
(cd "$root" && "$python" -m pytest -p no:cacheprovider "$@") || status=$?
if [[ $fuzz_seconds != 0 ]]; then
    (cd "$root" && "$python" fuzz/python_surface.py --seconds "$fuzz_seconds") || status=$?
fi

# Only the interpreter's reports count: other programs that tests or plugins start (git,
# for one) inherit the preload and report their own exit-time leaks.
shopt -s nullglob
reports=("$work"/reports/*.python*)
if [[ ${#reports[@]} -gt 0 ]]; then
    echo "sanitizer reports:" >&2
    cat "${reports[@]}" >&2
    status=1
fi
exit "$status"
