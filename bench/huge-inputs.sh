#!/usr/bin/env bash
# Feeds the built tool inputs of SIZE bytes (1 GiB unless given) that it must
# refuse or skip, streamed through a pipe, and reports for each its exit
# status, whether the dialogue is the one expected, its time and its peak
# resident memory. Fails if a dialogue is wrong or memory exceeds LIMIT_KB.
#   bench/huge-inputs.sh [path/to/ombrix]
set -uo pipefail
tool=${1:-build/default/ombrix}
size=${SIZE:-1G}
limit_kb=${LIMIT_KB:-16384}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A desktop of its own, gone with the run.
export PMWP_PROFILE=:memory:

banner='Ombrix: Workplace Shell objects from the console\n\nOmbrix 1.5 creates a WPS object on the desktop.\nAnd does various other things.\n\n'
menu='\t====>Ombrix 1.5<=====\n\t1) Create Object\n\t2) Register Object Class\n\t3) Deregister Object Class\n\t4) EXIT\n\t> '
retry='\nPlease try again!\n\n'
refused="\nObject class: \nCreating object on desktop...\nERROR!  '' may not exist!  Or object already created on the desktop\n\n"

# fill BYTE: SIZE bytes of BYTE (an octal escape)
fill() { head -c "$size" /dev/zero | tr '\0' "$1"; }

failed=0
# run NAME STATUS EXPECTED GENERATOR...
run() {
  local name=$1 want_status=$2 want=$3
  shift 3
  "$@" | /usr/bin/time -f '%M %e' -o "$work/time" "$tool" >"$work/out"
  local status=${PIPESTATUS[1]}
  local verdict=ok
  # Every line feed of the expected text is written as CR LF.
  printf '%b' "$want" | awk 'BEGIN{ORS=""} {if (NR>1) print "\r\n"; print}' >"$work/want"
  cmp -s "$work/out" "$work/want" || verdict="WRONG DIALOGUE"
  [ "$status" = "$want_status" ] || verdict="WRONG STATUS $status"
  # GNU time puts a line about the status first when it is not 0.
  read -r rss secs < <(tail -n 1 "$work/time")
  [ "$rss" -le "$limit_kb" ] || verdict="OVER $limit_kb KB"
  [ "$verdict" = ok ] || failed=1
  printf '%-28s status %s  %6s s  peak RSS %6s KB  %s\n' "$name" "$status" "$secs" "$rss" "$verdict"
}

word() { printf '1 '; fill W; printf ' 4\n4\n'; }
digits() { fill 7; printf '\n4\n'; }
blanks() { fill ' '; }
lines() { fill '\n'; printf '4'; }

run "one word of $size" 3 "$banner$menu$refused$menu$retry$menu" word
run "digits, $size" 3 "$banner$menu$retry$menu" digits
run "blanks, $size, no line end" 1 "$banner$menu" blanks
run "line feeds, $size" 3 "$banner$menu" lines
exit $failed
