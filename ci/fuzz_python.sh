#!/usr/bin/env bash
# Bounded fuzzing of the Python surface against the installed extension: a few seeds,
# each for a share of the time budget. Any mismatch fails with its seed for replay.
#
# usage: ci/fuzz_python.sh [SECONDS] [SEED]
#   SECONDS  total time budget (default 60); SEED  first seed (default: from the clock)
#   replay one failure: python fuzz/python_surface.py --seed S --steps K
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
seed=${2:-$(date +%s)}
runs=3
share=$(python -c "print(${seconds} / ${runs})")
for i in $(seq 0 $((runs - 1))); do
    python fuzz/python_surface.py --seconds "$share" --seed $((seed + i))
done
