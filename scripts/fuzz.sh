#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time with its seeds:
#   scripts/fuzz.sh BUILD_DIR [SECONDS_EACH] [JOBS]
# BUILD_DIR/fuzz/<name>_fuzz is run with the seeds in fuzz/corpus/<name>/ (read-only: what the
# fuzzer adds goes to a temporary folder). Inputs that fail are kept in BUILD_DIR/fuzz-artifacts/.
# Exits non-zero when any target finds a fault.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-30}
jobs=${3:-2}
artifacts="$build/fuzz-artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

run_one() {  # run_one TARGET: its output goes to $work/<name>.log, its result to $work/<name>.rc
  local target=$1 name rc=0
  local -a corpora
  name=$(basename "$target")
  name=${name%_fuzz}
  mkdir -p "$work/$name.corpus"
  corpora=("$work/$name.corpus")
  [ -d "$root/fuzz/corpus/$name" ] && corpora+=("$root/fuzz/corpus/$name")
  # 7-Zip's library believes the counts in an archive's header and asks for that much memory
  # before it finds the header short (one fuzzed header: 15 GB, of which little is touched; it
  # then fails the archive, and so do we). Such a request is the library's, not ours: the archive
  # target gets room for it and for the address sanitizer's bookkeeping, and more time.
  local -a limits=(-timeout=20 -rss_limit_mb=2048)
  [ "$name" = archive ] && limits=(-timeout=120 -rss_limit_mb=4096 -malloc_limit_mb=32768)
  "$target" -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "${corpora[@]}" >"$work/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$name.rc"
}

targets=()
for t in "$build"/fuzz/*_fuzz; do
  [ -x "$t" ] && targets+=("$t")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/fuzz" >&2
  exit 1
fi

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  name=${name%_fuzz}
  rc=$(cat "$work/$name.rc")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
  if [ "$rc" = 0 ]; then
    echo "fuzz: $name: ${runs:-?} inputs in ${seconds} s, no fault"
  else
    failed=1
    echo "fuzz: $name FAILED (exit $rc); the input is in $artifacts/:" >&2
    tail -n 40 "$work/$name.log" >&2
  fi
done
exit "$failed"
