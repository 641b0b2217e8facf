#!/usr/bin/env bash
# Runs the benchmarks one after another at full size. $1: the optimised build folder.
# Each prints the peer's figure, ours and the ratio, measured side by side in the same run.
# A failing benchmark (wrong output, lost records, failed transfer, or far off its peer) fails
# the whole run. The machine should be otherwise idle: see README.md, "Performance".
set -euo pipefail
build=${1:?usage: run-bench.sh BUILD_DIR}
echo "$(nproc) processors; $(uptime)"

# Logging kit against spdlog's asynchronous file logger: 4 threads x 1M records each.
if [ -x "$build/bench/logkit_bench" ]; then
  "$build/bench/logkit_bench" 1000000
else
  echo "logkit_bench not built (spdlog missing): skipped"
fi

# Package download through the launcher's path against `curl -s -o`, from a local nginx.
"$build/bench/download_bench" --size-mb "${CVN_BENCH_DOWNLOAD_MB:-1024}" --runs 5 --check 0.90

# Extraction through our layer over 7-Zip's library against `7z x` and the library's decoding
# alone, on three archives (made once and kept in the build folder).
"$build/bench/sevenzip_bench" --keep "$build/bench-archives" --runs 5 --check 1.10

# Exec to the launcher's window mapped and to its first "web_load", and the peak memory of its
# process tree, against a bare toolkit window and a web view loading the same page (its own Xvfb).
"$build/bench/startup_bench" --runs 5 --check-ms 1500
