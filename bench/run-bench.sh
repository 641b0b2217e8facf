#!/usr/bin/env bash
# Runs the benchmarks one after another. $1: the optimised build folder.
# Add a step per benchmark; a failing benchmark fails the whole run.
set -euo pipefail
build=${1:?usage: run-bench.sh BUILD_DIR}

# Logging kit against spdlog's asynchronous file logger: 4 threads x 1M records each.
if [ -x "$build/bench/logkit_bench" ]; then
  "$build/bench/logkit_bench" 1000000
else
  echo "logkit_bench not built (spdlog missing): skipped"
fi

# Extraction through our layer over 7-Zip's library against `7z x` on the same archive.
"$build/bench/sevenzip_bench" --check 1.10

# Exec to the launcher's window mapped against a bare toolkit window (its own Xvfb).
"$build/bench/startup_bench" --runs 7 --check-ms 1500
