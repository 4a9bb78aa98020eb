#!/usr/bin/env bash
# Start-up time and memory of Mirvo against a bare WebKitGTK window of ours
# that shows the same pet page with no host (build/tools/bare_pet_view).
#
#   bench/startup_memory.sh [runs]
#
# Prints, side by side: time from exec until the pet window shows a painted
# page, PSS of the whole process tree (host + WebKit processes) with the pet
# only, and (Mirvo only) with the main window open. Runs under its own Xvfb
# and session bus; needs scripts/build first.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
[[ -x build/mirvo && -x build/tools/bare_pet_view ]] || { echo "build first: scripts/build" >&2; exit 2; }

if [[ -z ${MIRVO_BENCH_INNER:-} ]]; then
  n=83
  while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
  DISPLAY=":$n" openbox >/dev/null 2>&1 &
  wm=$!
  trap 'kill $wm $xvfb 2>/dev/null || true' EXIT
  DISPLAY=":$n" NO_AT_BRIDGE=1 MIRVO_BENCH_INNER=1 dbus-run-session -- "$0" "$runs" 2>/dev/null
  exit $?
fi

now_ms() { date +%s%3N; }

tree_pids() {  # a process and all its descendants
  local pid=$1
  echo "$pid"
  for c in $(pgrep -P "$pid" 2>/dev/null); do tree_pids "$c"; done
}

tree_pss_kib() {
  local total=0 v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  # WebKit's network and web processes are started by the UI process but may
  # be reparented; count the ones that carry our environment tag too.
  for p in $(pgrep -f WebKit 2>/dev/null); do
    if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx "MIRVO_BENCH_TAG=$2"; then
      if ! tree_pids "$1" | grep -qx "$p"; then
        v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
        total=$((total + ${v:-0}))
      fi
    fi
  done
  echo "$total"
}

wait_painted() {  # window name regex → prints the window id once it shows more than a blank
  local name=$1 id colors
  for _ in $(seq 2000); do
    id=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -1 || true)
    if [[ -n $id ]]; then
      colors=$(import -silent -window "$id" -format '%k' info: 2>/dev/null || echo 0)
      if [[ ${colors:-0} -gt 16 ]]; then echo "$id"; return 0; fi
    fi
    sleep 0.02
  done
  return 1
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR==0) print "n/a"; else print a[int((NR+1)/2)]}'; }

measure() {  # kind → appends "start_ms pss_pet_kib pss_main_kib"
  local kind=$1 home pid t0 t1 id pss_pet pss_main=n/a
  home=$(mktemp -d)
  t0=$(now_ms)
  if [[ $kind == mirvo ]]; then
    HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
      XDG_RUNTIME_DIR=$home/run MIRVO_BENCH_TAG=$kind build/mirvo >/dev/null 2>&1 &
    pid=$!
    mkdir -p "$home/run" && chmod 700 "$home/run"
    id=$(wait_painted '^Mirvo$')
  else
    HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
      MIRVO_BENCH_TAG=$kind build/tools/bare_pet_view "$PWD/web" >/dev/null 2>&1 &
    pid=$!
    id=$(wait_painted '^Mirvo baseline$')
  fi
  t1=$(now_ms)
  sleep 2  # let the page settle before reading memory
  pss_pet=$(tree_pss_kib "$pid" "$kind")
  if [[ $kind == mirvo ]]; then
    # a click on the pet opens the main window
    eval "$(xdotool getwindowgeometry --shell "$id")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
    if wait_painted '^棠屿 MIRVO$' >/dev/null; then
      sleep 2
      pss_main=$(tree_pss_kib "$pid" "$kind")
    fi
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pkill -f "MIRVO_BENCH_TAG=$kind" 2>/dev/null || true
  rm -rf "$home"
  echo "$((t1 - t0)) $pss_pet $pss_main"
}

declare -A start pet main
for kind in bare mirvo; do
  for _ in $(seq "$runs"); do
    read -r s p m < <(measure "$kind")
    start[$kind]+="$s"$'\n'; pet[$kind]+="$p"$'\n'; main[$kind]+="$m"$'\n'
  done
done

printf '\nMedian of %d runs        %14s %14s\n' "$runs" "bare WebKitGTK" "Mirvo"
printf '%-26s %14s %14s\n' "exec → pet page painted" \
  "$(printf '%s' "${start[bare]}" | median) ms" "$(printf '%s' "${start[mirvo]}" | median) ms"
printf '%-26s %14s %14s\n' "PSS, pet only" \
  "$(( $(printf '%s' "${pet[bare]}" | median) / 1024 )) MiB" "$(( $(printf '%s' "${pet[mirvo]}" | median) / 1024 )) MiB"
m=$(printf '%s' "${main[mirvo]}" | grep -v n/a | median)
printf '%-26s %14s %14s\n' "PSS, main window open" "-" "$([[ $m == n/a ]] && echo n/a || echo "$((m / 1024)) MiB")"
