# shellcheck shell=bash
# shellcheck disable=SC2317,SC2154  # called through wait_for or the exit trap; `work` is the caller's
# What both demos share, sourced after they set `work` and `fail`: the work folder's checks, the
# mark that finds every process of the run at its end, and polling with a deadline.

# The work folder is emptied: only a new or empty one, or one an earlier demo made. The demo home
# stands in for the player's: the real one is never inside it.
demo_check_work() {
  if [ -n "$(ls -A "$work")" ] && [ ! -e "$work/.cvn-demo-work" ]; then
    fail "$work is not empty and no earlier demo made it; choose another work folder (CVN_DEMO_WORK)"
  fi
  case "$(cd "$HOME" 2>/dev/null && pwd -P)/" in
    "$work"/*) fail "the work folder $work holds the real home folder; choose another (CVN_DEMO_WORK)" ;;
  esac
}

# demo_mark_run NAME: every process of this run carries a mark in its environment (the launcher
# hands its environment to the game, the browser engine to its helpers), so the end of the run
# finds them all, however they were started, and stops them.
demo_mark_run() {
  run="$1-$$-$(date +%s%N)"
  export CVN_DEMO_RUN=$run
  trap stop_all EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# The processes of this run, except this shell and the subshell asking.
marked() {
  local p e
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    if [ "$p" = "$$" ] || [ "$p" = "$BASHPID" ]; then continue; fi
    while IFS= read -r -d '' e; do
      if [ "$e" = "CVN_DEMO_RUN=$run" ]; then
        echo "$p"
        break
      fi
    done 2>/dev/null <"/proc/$p/environ" || true
  done
}

stop_all() {
  local pids deadline
  pids=$(marked)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  deadline=$((SECONDS + 10))
  while [ -n "$(marked)" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  pids=$(marked)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  wait 2>/dev/null || true
}

# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds; fails after SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
