#!/usr/bin/env bash
# Builds the edge-list reader's libFuzzer target (with AddressSanitizer and UBSan) and runs
# it for a bounded time. Installs a clang with libFuzzer when none is found (Debian, root).
#
# usage: fuzz/run.sh [SECONDS]     default 60; the corpus grows in build/fuzz/corpus
#        FUZZ_WORK=dir fuzz/run.sh  to keep build and corpus elsewhere
# Exits non-zero, with the input saved as crash-*, when a check in the target fails.
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
work=${FUZZ_WORK:-$root/build/fuzz}

# std::source_location needs clang 15 or later.
find_clang() {
    local candidate major
    for candidate in clang++-16 clang++-15 clang++-17 clang++-18 clang++; do
        command -v "$candidate" > /dev/null || continue
        major=$("$candidate" -dumpversion | cut -d. -f1)
        if [ "$major" -ge 15 ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

if ! cxx=$(find_clang); then
    echo "fuzz/run.sh: installing clang-16" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 > /dev/null
    cxx=$(find_clang)
fi

mkdir -p "$work/corpus"
# Warnings are errors, as in CI's builds: this compiler may see what the others do not.
"$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Werror \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Wl,--wrap=read \
    -I"$root/src" \
    "$root/fuzz/edge_list_fuzzer.cpp" \
    "$root/src/core/io/edge_list_reader.cpp" \
    "$root/src/core/io/file_window.cpp" \
    "$root/src/core/io/edge_list_error.cpp" \
    "$root/src/core/graph/from_csv.cpp" \
    "$root/src/core/graph/adjacency.cpp" \
    "$root/src/core/graph/graph.cpp" \
    "$root/src/core/memory.cpp" \
    -o "$work/edge_list_fuzzer"

cd "$work"
# Inputs up to 20000 bytes: several one-page windows of a mapped load, records longer than one.
exec ./edge_list_fuzzer -max_total_time="$seconds" -max_len=20000 -timeout=20 \
    -rss_limit_mb=4096 -print_final_stats=1 corpus "$root/fuzz/seeds"
