#!/usr/bin/env bash
# Many copies of the tool at once on one profile file.
#   bench/load.sh [path/to/ombrix]     (COPIES=8 PASSES=300 unless given)
# Each copy makes PASSES passes of its own (register a class of its own,
# create its object, deregister every third class), all answers piped in.
# Then: every copy ended by EXIT, none wrote a "pmwp:" line (none gave up on
# a lock), every success printed is what the profile holds, and the profile
# passes its integrity check. Last, NEW_PROFILES rounds (100 unless given)
# of COPIES copies that lay out a new profile at the same moment, all create
# WPClock and register one class name: exactly one of each must succeed, and
# every other copy write the refusal's line for each, and no other "pmwp:"
# line. Fails on any miss, and when in more than 1 run of the copies in 10
# they did not overlap (see together).
set -uo pipefail
tool=$(realpath "${1:-build/default/ombrix}")
copies=${COPIES:-8}
passes=${PASSES:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
runs=0 apart=0 # runs of the copies, and those in which one finished a call before all were continued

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

# together PROFILE: runs copy K's answers, $work/in.K, on PROFILE, which the
# odd copies name through a symbolic link. Every copy is started first and
# waits on a pipe of its own. Once each has shown its first prompt, and so
# is about to read, all are stopped (SIGSTOP), given their answers, each
# pipe closed, and continued with one kill: none can begin before all have
# their answers. Then their calls must overlap: none may have finished one
# (its message ends in "!") by the time the last was continued. Waits and
# checks that each copy ended by EXIT.
together() {
  local profile=$1 name k gate text pids=() gates=() answers=()
  ln -sfn "$(basename "$profile")" "$profile.link"
  for ((k = 0; k < copies; k++)); do
    rm -f "$work/gate.$k"
    mkfifo "$work/gate.$k"
    : >"$work/out.$k"
    name=$profile
    ((k % 2)) && name=$profile.link
    PMWP_PROFILE=$name "$tool" <"$work/gate.$k" >"$work/out.$k" 2>"$work/err.$k" &
    pids+=($!)
    answers+=("$(<"$work/in.$k")")
  done
  # Opened once every copy is started, so that no copy holds another's pipe open.
  for ((k = 0; k < copies; k++)); do
    exec {gate}>"$work/gate.$k"
    gates+=("$gate")
  done
  for ((k = 0; k < copies; k++)); do
    text=
    until [[ $text == *$'\t> ' ]] || ! kill -0 "${pids[$k]}" 2>/dev/null; do
      IFS= read -r -d '' text <"$work/out.$k"
    done
  done
  kill -STOP "${pids[@]}"
  for ((k = 0; k < copies; k++)); do
    printf '%s\n' "${answers[$k]}" >&"${gates[$k]}"
    exec {gates[$k]}>&-
  done
  kill -CONT "${pids[@]}"
  runs=$((runs + 1))
  for ((k = 0; k < copies; k++)); do
    IFS= read -r -d '' text <"$work/out.$k"
    if [[ $text == *'!'* ]]; then
      apart=$((apart + 1))
      break
    fi
  done
  for ((k = 0; k < copies; k++)); do
    wait "${pids[$k]}"
    local status=$?
    [ "$status" = 3 ] || fail "copy $k ended with status $status"
  done
  # A refusal by the shell's rules says why; nothing else may be said.
  local other
  other=$(cat "$work"/err.* | grep -a -v -E "$refused")
  if [ -n "$other" ]; then
    fail "standard error: $(sort -u <<<"$other" | head -3)"
  fi
}

# Own work: copy K's classes are LK_1, LK_2, ...; none is refused.
refused='^$'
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

# Contested work, on new profiles that all copies lay out at once: each
# round, every copy creates WPClock, registers one class name that all
# contest, then one of its own, and creates its object.
rounds=${NEW_PROFILES:-100}
refused=": (an object of the class 'WPClock' titled 'WPClock' is at <WP_DESKTOP> already|the class 'Shared' is registered already)\$"
for ((round = 0; round < rounds; round++)); do
  profile=$work/contested.$round.db
  for ((k = 0; k < copies; k++)); do
    printf '1 WPClock\n2 MYDLL Shared\n2 MYDLL Own%s\n1 Own%s\n4\n' $k $k >"$work/in.$k"
  done
  together "$profile"
  ((failed)) && break
  won=$(count 'Object created!' "$work"/out.*)
  [ "$won" = $((copies + 1)) ] || fail "round $round: $((won - copies)) WPClock created"
  won=$(count 'Class registered!' "$work"/out.*)
  [ "$won" = $((copies + 1)) ] || fail "round $round: Shared registered $((won - copies)) times"
  lost=$(cat "$work"/err.* | grep -a -c -E "$refused")
  [ "$lost" = $((2 * (copies - 1))) ] || fail "round $round: $lost refusals' lines, not $((2 * (copies - 1)))"
  [ "$(sql "$profile" "SELECT count(*) FROM objects")" = $((copies + 1)) ] ||
    fail "round $round: not $((copies + 1)) objects held"
  rm -f "$profile"*
  ((failed)) && break
done
printf '%s rounds of %s copies laying out a new profile and contesting one object and one class: %s\n' \
  "$round" "$copies" "$( ((failed)) && echo failed || echo each won once)"
echo "copies overlapping in $((runs - apart)) of $runs runs (none finished a call before all had their answers)"
if ((apart * 10 > runs)); then
  fail "in $apart of $runs runs a copy finished a call before all had their answers"
fi
exit $failed
