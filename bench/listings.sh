#!/bin/sh
# What pmwp objects and pmwp classes cost beside the sqlite3 shell's
# query of the same rows, on a profile of ROWS objects and ROWS classes
# (10^6 each unless set): CPU time (user + system) of RUNS interleaved runs
# each (7 unless set), one of each in turn, so that a busy moment of the
# machine falls on all alike; medians and their ratios. Output goes to a
# pipe, as in a script.
#
#   bench/listings.sh [path/to/pmwp]
set -eu
pmwp=${1:-build/default/pmwp}
rows=${ROWS:-1000000}
runs=${RUNS:-7}
command -v sqlite3 >/dev/null || { echo "listings.sh: needs the sqlite3 shell" >&2; exit 1; }
[ -x "$pmwp" ] || { echo "listings.sh: no $pmwp: build it first" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export PMWP_PROFILE="$scratch/desktop.db"
tab=$(printf '\t')

# The profile as the store makes it, then filled by hand.
"$pmwp" register Bench BENCH
sqlite3 "$PMWP_PROFILE" "
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO objects (handle, class, title, location)
  SELECT i, 'WPFolder', 'Folder number ' || i, '<WP_DESKTOP>' FROM n;
UPDATE handles SET last = $rows;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO classes (name, module, abstract) SELECT 'Class' || i, 'MYDLL', i % 2 FROM n;
PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null

objects_sql='SELECT handle, class, title, location FROM objects ORDER BY handle'
classes_sql='SELECT name, module, abstract FROM classes ORDER BY name'

# The same rows both ways (the kinds written as words by pmwp).
same() {
  [ "$("$pmwp" "$1" | cksum)" = "$(sqlite3 -readonly -separator "$tab" "$PMWP_PROFILE" "$2" | cksum)" ] ||
    { echo "listings.sh: pmwp $1 lists other rows" >&2; exit 1; }
}
same objects "$objects_sql"
same classes "SELECT name, module, iif(abstract, 'abstract', 'concrete') FROM classes ORDER BY name"

# CPU seconds (user + system) of one run of the command given.
cpu() {
  /usr/bin/time -f '%U %S' -o "$scratch/time" "$@" | cat >/dev/null
  awk '{ printf "%.3f\n", $1 + $2 }' "$scratch/time"
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

for kind in objects classes; do
  eval "sql=\$${kind}_sql"
  : >"$scratch/pmwp" && : >"$scratch/shell"
  i=0
  while [ $i -lt "$runs" ]; do
    cpu "$pmwp" "$kind" >>"$scratch/pmwp"
    cpu sqlite3 -readonly -separator "$tab" "$PMWP_PROFILE" "$sql" >>"$scratch/shell"
    i=$((i + 1))
  done
  p=$(median <"$scratch/pmwp")
  s=$(median <"$scratch/shell")
  echo "$kind: pmwp $p s, sqlite3 $s s, ratio $(awk -v p="$p" -v s="$s" 'BEGIN { printf "%.2f", p / s }') ($runs interleaved runs, CPU medians)"
done
