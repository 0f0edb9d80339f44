#!/usr/bin/env bash
# Each system call of a call of the store failed in turn, as oom_test does
# for memory: strace's fault injection fails the Nth call of one kind (the
# walk to the profile, SQLite's opening, the switch to the profile's user
# and back), for every N the call reaches, from the first step of the walk.
#   bench/inject.sh [path/to/pmwp]
# Runs `pmwp register` with a scratch HOME, on a new profile (its folders
# made, a link on the way) and on an existing one, and, as root where the
# user nobody exists, on nobody's new profile (so that root acts as them).
# Each run must either succeed silently, or end with status 3 and one line
# "pmwp: PROFILE: REASON" whose reason is not empty nor "unknown", make
# nothing that was not there, change no class, close every descriptor it
# opened, and leave the next call able to succeed. Where the failure is put
# into going back to the process's own user, the run must instead end with
# status 71 and its one line. Needs strace that may trace: exits 77
# (skipped) elsewhere. VERBOSE=1 lists each failed run's reason.
set -uo pipefail
pmwp=$(realpath "${1:-build/default/pmwp}")
skip() {
  echo "inject: $*; skipped" >&2
  exit 77
}
command -v strace >/dev/null || skip "needs strace"
strace -f -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here (ptrace refused)"
strace -qq -o /dev/null -e trace=getpid -e inject=getpid:error=EPERM:when=1 true 2>/dev/null ||
  skip "this strace cannot inject faults"

# Each kind of call with an error it may really give. A kind this machine
# has no such call for (open, mkdir, fstat where only the *at forms exist)
# is left out. CALLS="NAME:ERRNO ..." tries only those.
CALLS=${CALLS:-"openat:EACCES open:EACCES statx:EIO newfstatat:EIO fstat:EIO
  mkdirat:ENOSPC mkdir:ENOSPC fchmodat:EPERM fchmod:EPERM readlinkat:EIO getxattr:EIO
  unlinkat:EIO unlink:EIO rmdir:EBUSY getgroups:EINVAL setgroups:EPERM setfsuid:EPERM
  setfsgid:EPERM"}
IDENTITY="setfsuid,setfsgid,setgroups,getgroups"
# What the tracer sees of descriptors opened and closed.
DESCRIPTORS="openat,open,close,dup,dup2,dup3,fcntl,memfd_create"
# The walk's first step: everything before it is the program starting.
FIRST_STEP='openat(AT_FDCWD, "/", O_RDONLY|O_CLOEXEC|O_PATH|O_DIRECTORY)'

# In memory where there is room: the runs' syncs would take most of the time.
work=$(mktemp -d -p "$([ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work" # nobody reaches their home below it
unset PMWP_PROFILE XDG_DATA_HOME
export ASAN_OPTIONS=detect_leaks=0 # LeakSanitizer cannot run under a tracer
scratch=$work/s

# The scratch HOME of each case, copied anew for each run: "new" (a link
# to an empty home of the running user's), "existing" (the same, after one
# call), "user" (nobody's empty home, for root).
mkdir -m 755 "$work/new" "$work/user"
mkdir -m 700 "$work/new/home" "$work/user/home"
ln -s home "$work/new/link"
chown nobody: "$work/user/home" 2>/dev/null

Prepare() {
  rm -rf "$scratch"
  cp -a "$work/$1" "$scratch"
  export HOME=$scratch/link
  [ "$1" = user ] && export HOME=$scratch/home
  profile=$HOME/.local/share/pmwp/desktop.db
}

# Every file and folder of the case, but for what SQLite leaves beside a
# profile that holds nothing: the log's index, and an empty log or journal
# (which a reader makes, or a failed removal leaves).
Snapshot() {
  find "$scratch" -printf '%P %y %m %U %s\n' |
    awk '!/-shm f / && !/-(wal|journal) f [0-7]+ [0-9]+ 0$/ { NF--; print }' | sort
}

# The descriptors a trace shows opened and not closed by the end.
LeftOpen() {
  awk '
    / = -1 / { next }
    /^[0-9]+ +(openat|open|dup|dup2|dup3|memfd_create)\(/ ||
    /^[0-9]+ +fcntl\([0-9]+, F_DUPFD/ { fd = $NF; if (fd >= 3) open[fd] = $0 }
    /^[0-9]+ +close\(/ { sub(/^[0-9]+ +close\(/, ""); sub(/\).*/, ""); delete open[$0] }
    END { for (fd in open) print open[fd] }' "$1"
}

status=0
failures=0
runs=0
Fail() {
  echo "inject: $*" >&2
  failures=$((failures + 1))
  status=1
}

Prepare new
"$pmwp" register Existing MYDLL || Fail "an uninjected call failed"
cp -a "$scratch" "$work/existing"

cases="new existing"
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
  cases="$cases user"
else
  echo "inject: the identity switch is tried only as root, where the user nobody exists" >&2
fi

for case in $cases; do
  for entry in $CALLS; do
    name=${entry%:*}
    errno=${entry#*:}
    strace -qq -o /dev/null -e trace="$name" true 2>/dev/null || continue
    # How many of these calls an uninjected run makes, and which of them
    # are the going back (from the setting of the process's own fs uid to
    # the next reading of its groups).
    Prepare "$case"
    strace -f -qq -o "$work/clean" -e trace="$name,$IDENTITY,openat" \
      "$pmwp" register Injected MYDLL 2>/dev/null
    read -r first last back < <(awk -v name="$name" -v first="$FIRST_STEP" -v own="setfsuid($(id -u))" '
      index($0, first) { started = 1 }
      index($0, " " own) { going = 1 }
      index($0, " getgroups(0, NULL)") { going = 0 }
      $2 ~ "^" name "\\(" {
        n++
        if (!started) skip = n
        if (going) back = back "," n
      }
      END { print skip + 1, n + 0, back "," }' "$work/clean")
    Prepare "$case"
    classes=$("$pmwp" classes 2>/dev/null)
    before=$(Snapshot)
    for ((n = first; n <= last; n++)); do
      Prepare "$case"
      strace -f -qq -o "$work/trace" -e trace="$name,$DESCRIPTORS,exit_group" \
        -e inject="$name:error=$errno:when=$n" "$pmwp" register Injected MYDLL 2>"$work/err"
      got=$?
      runs=$((runs + 1))
      at="$case profile, $name call $n failing with $errno"
      trace=$(<"$work/trace")
      mapfile -t errors <"$work/err"
      lines=${#errors[@]}
      line=${errors[0]:-}
      reason=${line#"pmwp: $profile: "}
      if [[ $back == *",$n,"* ]]; then
        # A look at the groups that fails before they are set back is
        # answered by setting them back, and reading them again.
        if [ "$name" = getgroups ] && [ "$got" = 0 ] && [ "$lines" = 0 ]; then
          continue
        fi
        # Going back failed: nothing further may be done, at once.
        if [ "$got" != 71 ] || [ "$lines" != 1 ] ||
          [[ $reason != "cannot act as the process's own user again "*"; stopped"* ]]; then
          Fail "$at (going back): status $got, not 71 with its line: $line"
        fi
        continue
      fi
      [ "${VERBOSE:-}" ] && [ "$got" != 0 ] && echo "$at: $got: $line" >&2
      if [ "$got" = 0 ]; then
        [ -s "$work/err" ] && Fail "$at: done, yet wrote: $line"
      elif [ "$got" != 3 ]; then
        Fail "$at: status $got: $line"
      elif [ "$lines" != 1 ] || [ "$reason" = "$line" ] || [ -z "$reason" ] ||
        [[ ${reason,,} == *unknown* || ${reason,,} == success ]]; then
        Fail "$at: not one line with a true reason: $line"
      elif [[ $trace != *"(INJECTED)"* ]]; then
        Fail "$at: failed though nothing was injected: $line"
      fi
      open=$(LeftOpen "$work/trace")
      [ -n "$open" ] && Fail "$at: left open at exit: $open"
      if [ "$got" != 0 ]; then
        # A walk that fails takes away what it made; once it is done, the
        # profile's folders and the profile (empty, or laid out in a
        # transaction of its own) stay, as after a failed allocation.
        # What a removal that failed was to remove stays, as SQLite left it.
        removing=$(sed -n -E 's|.*unlink(at)?\(.*"[^"]*/([^"/]*)".* \(INJECTED\)$|\2|p' "$work/trace")
        done_walk='^$'
        [ -e "$profile" ] &&
          done_walk="^> home/(\.local|\.local/share|\.local/share/pmwp) d 700 |^> home/\.local/share/pmwp/desktop\.db f 600 "
        made=$(diff <(echo "$before") <(Snapshot) | grep '^[<>]' | grep -v -E "$done_walk" |
          grep -v -F "/${removing:-/} f ")
        [ -n "$made" ] && Fail "$at: made or changed files:
$made"
        if [ "$case" = existing ]; then
          [ "$("$pmwp" classes 2>/dev/null)" != "$classes" ] && Fail "$at: the classes changed"
        else
          "$pmwp" classes 2>/dev/null | grep -q '^Injected' && Fail "$at: the class was registered"
        fi
        "$pmwp" register Injected MYDLL || Fail "$at: the next call failed"
      fi
    done
  done
done
echo "inject: $runs runs, $failures failed"
exit $status
