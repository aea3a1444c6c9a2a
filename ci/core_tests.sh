#!/usr/bin/env bash
# Builds and runs the core's own tests (tests/core) with AddressSanitizer and UBSan, once
# with the usual id widths and once with graphs above 64 nodes stored in 64-bit ids.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

core=(
    "$root/src/core/memory.cpp"
    "$root/src/core/graph/adjacency.cpp"
    "$root/src/core/graph/graph.cpp"
    "$root/src/core/graph/from_csv.cpp"
    "$root/src/core/io/edge_list_error.cpp"
    "$root/src/core/io/edge_list_reader.cpp"
    "$root/src/core/io/file_window.cpp"
    "$root/src/core/algorithm/single_source_shortest_path/single_source_shortest_path.cpp"
)
for limit in default 64; do
    defines=()
    [[ $limit != default ]] && defines=("-DTESSARIN_NARROW_MAX_SIZE=$limit")
    g++ -std=c++20 -O1 -g -Wall -Wextra -Werror -fsanitize=address,undefined \
        -fno-sanitize-recover=all "${defines[@]}" -I"$root/src" \
        "$root/tests/core/core_tests.cpp" "${core[@]}" -o "$work/core_tests"
    echo "== core tests (narrow id limit: $limit)"
    # A reader that regressed into waiting for ever must fail the run, not stall it.
    timeout 600 "$work/core_tests"
done
