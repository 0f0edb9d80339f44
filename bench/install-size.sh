#!/bin/sh
# install-size.sh [BUILD]: what an install from the build folder BUILD
# (build/default unless given) weighs as it is made, stripped, against the
# same install with the debug information kept: each program and the whole
# tree, in bytes. Run it after building.
set -eu
build=${1:-build/default}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake -DCMAKE_INSTALL_PREFIX="$tmp/stripped" -P "$build/cmake_install.cmake" >/dev/null
cmake -DCMAKE_INSTALL_PREFIX="$tmp/unstripped" -DCMAKE_INSTALL_DO_STRIP=OFF \
  -P "$build/cmake_install.cmake" >/dev/null
printf '%-20s %12s %12s\n' '' stripped unstripped
for program in "$tmp"/stripped/bin/*; do
  name=bin/${program##*/}
  printf '%-20s %12s %12s\n' "$name" "$(stat -c %s "$program")" "$(stat -c %s "$tmp/unstripped/$name")"
done
printf '%-20s %12s %12s\n' 'whole tree' "$(du -sb "$tmp/stripped" | cut -f1)" \
  "$(du -sb "$tmp/unstripped" | cut -f1)"
