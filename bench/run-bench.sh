#!/usr/bin/env bash
# Runs the benchmarks one after another at full size. $1: the optimised build folder.
# Each measures the peer and ours in pairs, one right after the other, and prints the peer's
# figures, ours and the median of the per-pair ratios. Wrong output, lost records or a failed
# transfer fail the whole run. A ratio off its goal fails it too, unless the load average was
# above the processor count during that benchmark: then the benchmark prints a warning instead
# (bench/load_watch.h), as its figures say nothing on a busy machine. Every benchmark runs even
# after one has failed; the exit code is the first failure's. See README.md, "Performance".
set -uo pipefail
build=${1:?usage: run-bench.sh BUILD_DIR}
echo "$(nproc) processors; $(uptime)"

failed=()
status=0
bench() {  # bench NAME COMMAND...
  local name=$1 rc=0
  shift
  echo
  echo "== $name"
  "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    failed+=("$name (exit code $rc)")
    [ "$status" -ne 0 ] || status=$rc
  fi
}

# Logging kit against spdlog's asynchronous file logger: 4 threads x 1M records each.
if [ -x "$build/bench/logkit_bench" ]; then
  bench logging "$build/bench/logkit_bench" 1000000 --runs 3
else
  echo "logkit_bench not built (spdlog missing): skipped"
fi

# Package download through the launcher's path against `curl -s -o`, from a local nginx.
bench download "$build/bench/download_bench" --size-mb "${CVN_BENCH_DOWNLOAD_MB:-1024}" --runs 5 --check 0.90

# The same on a slow route: a delaying proxy in front of nginx (bench/delay_proxy.h), 50 ms each
# way and/or a cap of 20 MB/s per connection; 64 MiB, as a capped download of 1 GiB takes a minute.
for shape in "0 20" "50 0" "50 20"; do
  read -r delay cap <<<"$shape"
  if [ "$cap" = 0 ]; then limit="no cap"; else limit="cap $cap MB/s"; fi
  bench "download, $delay ms each way, $limit" "$build/bench/download_bench" --size-mb 64 --runs 3 \
    --delay-ms "$delay" --cap-mb-per-s "$cap" --check 0.90
done

# A package with its digest (the checked road, in parts over up to four connections) against
# `aria2c -x4 -s4` and `curl -o`, 50 ms each way and 20 MB/s per connection: the route where one
# connection cannot fill the line.
bench "download in parts, 50 ms each way, cap 20 MB/s" "$build/bench/download_bench" \
  --size-mb "${CVN_BENCH_PARTS_MB:-1024}" --runs 3 --delay-ms 50 --cap-mb-per-s 20 --parts 1 --check 0.95
bench "download in parts, loopback" "$build/bench/download_bench" --size-mb "${CVN_BENCH_DOWNLOAD_MB:-1024}" \
  --runs 3 --parts 1

# Event reports over HTTPS through the same proxy (0 and 50 ms each way, no cap and 20 MB/s): a
# fresh connection per report against the launcher's shared connection; a later report of ours
# must take at most 1.2 round trips.
bench reports "$build/bench/report_bench" --runs 5 --reports 5 --delays 0,50 --cap-mb-per-s 20 --check

# Extraction through our layer over 7-Zip's library against `7z x` and the library's decoding
# alone, on three archives (made once and kept in the build folder).
bench extraction "$build/bench/sevenzip_bench" --keep "$build/bench-archives" --runs 5 --check 1.10

# Exec to the launcher's window mapped and to its first "web_load", and the peak memory of its
# process tree, against a bare toolkit window and a web view loading the same page (its own Xvfb);
# then exec to the window mapped at 50 ms each way (configuration over HTTP, reports over HTTPS)
# against a bare window after the configuration's GET and one report POST, the launcher without
# and with the report warm-up (string 175).
bench start-up "$build/bench/startup_bench" --runs 5 --check-ms 1500

# Updates by pieces and patches on a generated tree pair (about 6,000 real files and a 64 MB
# packed asset): bytes fetched against `zstd --patch-from` and `casync extract --seed`, a repair
# against the damaged files' compressed size, and the warm repair check's cost.
bench "updates by pieces" "$build/bench/update_bench"

echo
echo "$(nproc) processors; $(uptime)"
if [ "${#failed[@]}" -gt 0 ]; then
  printf 'failed: %s\n' "${failed[@]}"
else
  echo "every benchmark passed (warnings above, if any, name goals missed on a busy machine)"
fi
exit "$status"
