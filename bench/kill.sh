#!/usr/bin/env bash
# The tool killed at any moment, again and again on one profile file.
#   bench/kill.sh [path/to/ombrix]     (ROUNDS=50 unless given)
# Each round starts a long dialogue of registrations and creations and
# kills it with SIGKILL after a random delay of up to 60 ms. After each kill
# the profile must pass its integrity check and hold every success that the
# tool printed before it died, and at most one call more (the one between
# its commit and its message). Then NEW_ROUNDS (100 unless given) kills in
# the first milliseconds of a new profile, each followed by a run that must
# carry out its call. Fails on any miss.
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
  "$tool" <"$work/in" >"$work/out" 2>"$work/err" &
  pid=$!
  sleep "0.0$((RANDOM % 60))"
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
done
echo "$rounds kills: $total_printed successes printed before them; $ahead calls held past their message"

# Then kills in the first moments of a new profile, while it is being made:
# the next run must make or find it, with no "pmwp:" line, and carry out its
# call.
fresh=${NEW_ROUNDS:-100}
interrupted=0 lost=0
for ((r = 1; r <= fresh; r++)); do
  profile=$work/new.db
  rm -f "$profile"*
  PMWP_PROFILE=$profile "$tool" <<<$'1 WPClock\n4' >/dev/null 2>&1 &
  pid=$!
  sleep "0.00$((RANDOM % 10))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ -e "$profile-journal" ] && interrupted=$((interrupted + 1))
  out=$(PMWP_PROFILE=$profile "$tool" <<<$'1 WPFolder\n4' 2>&1)
  check=$(sqlite3 "$profile" "PRAGMA integrity_check")
  if ! grep -q 'Object created!' <<<"$out" || grep -q 'pmwp:' <<<"$out" || [ "$check" != ok ]; then
    echo "new profile, round $r: $(grep -a 'pmwp:\|ERROR' <<<"$out" | head -1); integrity $check" >&2
    failed=1 lost=$((lost + 1))
  fi
done
echo "$fresh kills while a new profile was made ($interrupted left a journal): the next run failed after $lost"
exit $failed
