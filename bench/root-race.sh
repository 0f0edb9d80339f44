#!/usr/bin/env bash
# Root runs the tool with a user's HOME while that user flips the link of
# the profile's folder, again and again, between a folder of their own and
# a folder only root may enter, which holds an empty root-owned file.
#   bench/root-race.sh [path/to/ombrix]     (ROUNDS=200 unless given)
# Root must never lay a profile out in that file nor make anything beside
# it; the runs that find the user's own folder must carry out their call
# there. Needs root and the user nobody: exits 77 (skipped) elsewhere.
set -uo pipefail
tool=$(realpath "${1:-build/default/ombrix}")
rounds=${ROUNDS:-200}
if [ "$(id -u)" != 0 ] || ! id nobody >/dev/null 2>&1; then
  echo "root-race: needs root and the user nobody" >&2
  exit 77
fi
work=$(mktemp -d)
chmod 755 "$work"
flipper=
trap '[ -n "$flipper" ] && kill "$flipper" 2>/dev/null; wait; rm -rf "$work"' EXIT
cp "$tool" "$work/ombrix"
chmod 755 "$work/ombrix"
mkdir -m 700 "$work/rootonly"
: >"$work/rootonly/desktop.db"
share=$work/home/.local/share
mkdir -p "$share/mine"
ln -s mine "$share/pmwp"
chown -hR nobody: "$work/home"
chmod -R go-w "$work/home"

# The user, flipping the link "pmwp" by renaming a new link over it.
setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '
  cd "$1" || exit 1
  while :; do
    ln -sfn mine next && mv -T next pmwp
    ln -sfn "$2" next && mv -T next pmwp
  done' flipper "$share" "$work/rootonly" 2>/dev/null &
flipper=$!

done=0
for ((r = 1; r <= rounds; r++)); do
  out=$(printf '2 MYDLL R%d\n4\n' "$r" |
    env -u PMWP_PROFILE -u XDG_DATA_HOME HOME="$work/home" "$work/ombrix" 2>/dev/null)
  grep -q 'Class registered!' <<<"$out" && done=$((done + 1))
done
kill "$flipper"
wait "$flipper" 2>/dev/null
flipper=

failed=0
if [ -s "$work/rootonly/desktop.db" ] || [ "$(ls -A "$work/rootonly")" != desktop.db ]; then
  echo "root-race: root wrote into the root-only folder:" >&2
  ls -la "$work/rootonly" >&2
  failed=1
fi
landed=$(sqlite3 "$share/mine/desktop.db" 'SELECT count(*) FROM classes WHERE name GLOB "R*"' 2>/dev/null || echo 0)
if [ "$landed" != "$done" ]; then
  echo "root-race: $done calls reported done, $landed in the user's profile" >&2
  failed=1
fi
if [ -e "$share/mine/desktop.db" ] && [ "$(stat -c %U "$share/mine/desktop.db")" != nobody ]; then
  echo "root-race: the user's profile is not the user's" >&2
  failed=1
fi
echo "root-race: $rounds runs, $done carried out in the user's folder"
exit $failed
