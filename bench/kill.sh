#!/usr/bin/env bash
# The tool killed at any moment, again and again on one profile file.
#   bench/kill.sh [path/to/ombrix]     (ROUNDS=50 unless given)
# Each round starts a long dialogue of registrations and creations and,
# once it has written its first text, kills it with SIGKILL after a random
# 1 to 60 ms, amid its calls. After each kill the profile must pass its
# integrity check and hold every success that the tool printed before it
# died, and at most one call more (the one between its commit and its
# message). Then NEW_ROUNDS (100 unless given) kills while a new profile is
# made: at a random moment of the call that makes it, between the profile's
# file appearing and the call's message in a run left alone, each followed
# by a run that must carry out its call. Fails on any miss, and when fewer
# than 7 in 10 kills of the first part, or a third of the second (half,
# on a quiet machine), struck a call in progress.
set -uo pipefail
tool=$(realpath "${1:-build/default/ombrix}")
rounds=${ROUNDS:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PMWP_PROFILE=$work/desktop.db
failed=0

for ((r = 1; r <= rounds; r++)); do
  # Round r's classes are Kr_1, Kr_2, ...: registered, then given an object.
  for ((i = 1; i <= 3000; i++)); do
    printf '2 MYDLL K%d_%d\n1 K%d_%d\n' "$r" "$i" "$r" "$i"
  done >"$work/in"
  rm -f "$work/out"
  "$tool" <"$work/in" >"$work/out" 2>"$work/err" &
  pid=$!
  # Its calls begin as soon as it has started, which its first text shows.
  until [ -s "$work/out" ] || ! kill -0 "$pid" 2>/dev/null; do :; done
  sleep "$(printf '0.%03d' $((RANDOM % 60 + 1)))"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  printed=$(grep -a -o -E 'Class registered!|Object created!' "$work/out" | wc -l)
  # The calls held, in the order made: registration i is call 2i-1, creation 2i.
  held=$(sqlite3 "$PMWP_PROFILE" "SELECT
    (SELECT count(*) FROM classes WHERE name GLOB 'K${r}_*') +
    (SELECT count(*) FROM objects WHERE class GLOB 'K${r}_*')")
  check=$(sqlite3 "$PMWP_PROFILE" "PRAGMA integrity_check")
  verdict=ok
  [ "$check" = ok ] || verdict="integrity: $check"
  ((held >= printed && held <= printed + 1)) || verdict="printed $printed successes, profile holds $held"
  [ -s "$work/err" ] && verdict="standard error: $(head -1 "$work/err")"
  if [ "$verdict" != ok ]; then
    echo "round $r: $verdict" >&2
    failed=1
  fi
  total_printed=$((${total_printed:-0} + printed))
  ahead=$((${ahead:-0} + held - printed))
  # Amid its 6,000 calls: the first had begun (its names were read, so its
  # last prompt was out), not all were made.
  grep -a -q 'Class name: ' "$work/out" && ((held < 6000)) && amid=$((${amid:-0} + 1))
done
echo "$rounds kills, ${amid:-0} amid the calls: $total_printed successes printed before them;" \
  "$ahead calls held past their message"
if ((${amid:-0} * 10 < rounds * 7)); then
  echo "too few kills amid the calls: ${amid:-0} of $rounds" >&2
  failed=1
fi

# Then kills while a new profile is made: the next run must make or find
# it, with no "pmwp:" line, and carry out its call. The moments of the kills
# are spread over how long the call takes from its profile's file appearing
# to its message in runs left alone.
fresh=${NEW_ROUNDS:-100}
profile=$work/new.db
# start: runs the tool on a new profile in the background, and waits until
# the profile's file appears (its call has begun) or the tool has ended;
# sets pid and appeared.
start() {
  rm -f "$profile"*
  : >"$work/new.out"
  PMWP_PROFILE=$profile "$tool" <<<$'1 WPClock\n4' >"$work/new.out" 2>&1 &
  pid=$!
  until [ -e "$profile" ] || ! kill -0 "$pid" 2>/dev/null; do :; done
  appeared=${EPOCHREALTIME/./}
}
# measure: one run left alone; adds the time from its profile's file
# appearing to its call's message to spans.
spans=()
measure() {
  local text=
  start
  while [[ $text != *Creating* ]] && kill -0 "$pid" 2>/dev/null; do
    IFS= read -r -d '' text <"$work/new.out"
  done
  spans+=($((${EPOCHREALTIME/./} - appeared)))
  wait "$pid"
}
for ((r = 0; r < 6; r++)); do measure; done
interrupted=0 journals=0 lost=0
for ((r = 1; r <= fresh; r++)); do
  # The median of the last 7 runs left alone, one more each round, so that
  # the moments follow the machine's pace as its load changes.
  measure
  span=$(printf '%s\n' "${spans[@]: -7}" | sort -n | sed -n 4p)
  ((span > 0)) || span=1
  start
  at=$((appeared + (RANDOM * 32768 + RANDOM) % span))
  while ((${EPOCHREALTIME/./} < at)) && kill -0 "$pid" 2>/dev/null; do :; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  # In progress: the call had begun (its file is there) and not returned.
  if [ -e "$profile" ] && ! grep -q 'Creating object' "$work/new.out"; then
    interrupted=$((interrupted + 1))
    [ -e "$profile-journal" ] && journals=$((journals + 1))
  fi
  out=$(PMWP_PROFILE=$profile "$tool" <<<$'1 WPFolder\n4' 2>&1)
  check=$(sqlite3 "$profile" "PRAGMA integrity_check")
  if ! grep -q 'Object created!' <<<"$out" || grep -q 'pmwp:' <<<"$out" || [ "$check" != ok ]; then
    echo "new profile, round $r: $(grep -a 'pmwp:\|ERROR' <<<"$out" | head -1); integrity $check" >&2
    failed=1 lost=$((lost + 1))
  fi
done
span=$(printf '%s\n' "${spans[@]}" | sort -n | sed -n "$(((${#spans[@]} + 1) / 2))p")
echo "$fresh kills while a new profile was made, over $((span / 1000)) ms (median): $interrupted struck" \
  "its call in progress ($journals left a journal); the next run failed after $lost"
if ((interrupted * 3 < fresh)); then
  echo "too few kills struck a call in progress: $interrupted of $fresh" >&2
  failed=1
fi
exit $failed
