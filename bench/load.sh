#!/usr/bin/env bash
# Many copies of the tool at once on one profile file.
#   bench/load.sh [path/to/ombrix]     (COPIES=8 PASSES=300 unless given)
# Each copy makes PASSES passes of its own (register a class of its own,
# create its object, deregister every third class), all answers piped in.
# Then: every copy ended by EXIT, none wrote a "pmwp:" line (none gave up on
# a lock), every success printed is what the profile holds, and the profile
# passes its integrity check. Last, COPIES copies on a new profile all create
# WPClock and register one class name at the same moment: exactly one of
# each must succeed. Fails on any miss.
set -uo pipefail
tool=$(realpath "${1:-build/default/ombrix}")
copies=${COPIES:-8}
passes=${PASSES:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# sql PROFILE QUERY: one value
sql() { sqlite3 "$1" "$2"; }

# count WORDS FILES...: how many times WORDS occur in the files
count() {
  local words=$1
  shift
  cat "$@" | grep -a -o -F "$words" | wc -l
}

# together PROFILE: runs copy K's answers, $work/in.K, on PROFILE, all copies
# let go at once through a pipe each; waits and checks each ended by EXIT.
together() {
  local profile=$1 k pids=()
  for ((k = 0; k < copies; k++)); do
    rm -f "$work/gate.$k"
    mkfifo "$work/gate.$k"
    PMWP_PROFILE=$profile "$tool" <"$work/gate.$k" >"$work/out.$k" 2>"$work/err.$k" &
    pids+=($!)
  done
  for ((k = 0; k < copies; k++)); do
    cat "$work/in.$k" >"$work/gate.$k" &
  done
  for ((k = 0; k < copies; k++)); do
    wait "${pids[$k]}"
    local status=$?
    [ "$status" = 3 ] || fail "copy $k ended with status $status"
  done
  wait
  if [ -n "$(cat "$work"/err.*)" ]; then
    fail "standard error: $(sort -u "$work"/err.* | head -3)"
  fi
}

# Own work: copy K's classes are LK_1, LK_2, ...
profile=$work/desktop.db
for ((k = 0; k < copies; k++)); do
  n=0 i=0
  while ((n < passes)); do
    i=$((i + 1)) n=$((n + 1))
    echo "2 MYDLL L${k}_$i"
    if ((n < passes)); then
      n=$((n + 1))
      echo "1 L${k}_$i"
    fi
    if ((n < passes && i % 3 == 0)); then
      n=$((n + 1))
      echo "3 L${k}_$i"
    fi
  done >"$work/in.$k"
  echo 4 >>"$work/in.$k"
done
start=$EPOCHREALTIME
together "$profile"
secs=$(awk "BEGIN {print $EPOCHREALTIME - $start}")
registered=$(count 'Class registered!' "$work"/out.*)
created=$(count 'Object created!' "$work"/out.*)
deregistered=$(count 'Class deregistered!' "$work"/out.*)
errors=$(count 'rror' "$work"/out.*)
[ "$errors" = 0 ] || fail "$errors calls failed"
classes=$(sql "$profile" "SELECT count(*) FROM classes WHERE name GLOB 'L*_*'")
objects=$(sql "$profile" "SELECT count(*) FROM objects WHERE class GLOB 'L*_*'")
[ "$classes" = $((registered - deregistered)) ] ||
  fail "$registered registered and $deregistered deregistered, but $classes classes held"
[ "$objects" = "$created" ] || fail "$created created, but $objects objects held"
check=$(sql "$profile" "PRAGMA integrity_check")
[ "$check" = ok ] || fail "integrity check: $check"
printf '%s copies x %s passes in %.2f s: %s registered, %s created, %s deregistered; profile holds %s classes and %s objects of theirs; integrity %s\n' \
  "$copies" "$passes" "$secs" "$registered" "$created" "$deregistered" "$classes" "$objects" "$check"

# Contested work, on a new profile that all copies lay out at once.
profile=$work/contested.db
for ((k = 0; k < copies; k++)); do
  printf '1 WPClock\n2 MYDLL Shared\n4\n' >"$work/in.$k"
done
together "$profile"
created=$(count 'Object created!' "$work"/out.*)
registered=$(count 'Class registered!' "$work"/out.*)
[ "$created" = 1 ] || fail "WPClock created $created times"
[ "$registered" = 1 ] || fail "Shared registered $registered times"
[ "$(sql "$profile" "SELECT count(*) FROM objects")" = 1 ] || fail "not one object held"
printf '%s copies contesting one object and one class: %s created, %s registered\n' \
  "$copies" "$created" "$registered"
exit $failed
