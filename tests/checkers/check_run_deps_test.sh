#!/bin/sh
# scripts/check-run-deps BUILD on small package lists, against what this build folder's app uses: a
# list whose test package is marked passes; the same package unmarked fails the check, which names it.
set -u
build=${1:?usage: check_run_deps_test.sh BUILD}
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../../scripts/check-run-deps"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

failures=0
# expect WANTED NAMED LIST: check-run-deps on LIST (deps.txt's form) exits WANTED, and a failure names
# NAMED (the packages it blames, space-separated) and no other of LIST's.
expect() {
  wanted=$1 named=$2
  printf '%s\n' "$3" >"$dir/deps.txt"
  "$check" "$build" "$dir/deps.txt" >"$dir/out" 2>&1
  status=$?
  if [ "$status" -ne "$wanted" ]; then
    echo "FAIL: check-run-deps exited $status, not $wanted, on the list:"; cat "$dir/deps.txt"
    echo "it said:"; cat "$dir/out"
    failures=$((failures + 1))
    return
  fi
  [ "$wanted" -eq 1 ] || return
  blamed=$(sed -n 's/.*scripts\/deps.txt): //p' "$dir/out")
  if [ "$blamed" != "$named" ]; then
    echo "FAIL: check-run-deps blamed '$blamed', not '$named', on the list:"; cat "$dir/deps.txt"
    failures=$((failures + 1))
  fi
}

# The build's tools and the app's headers come from cmake and libssl-dev; the test framework only
# from libgtest-dev and libgmock-dev.
expect 0 "" "cmake
libssl-dev   # TLS
test: libgtest-dev
test: libgmock-dev"
expect 1 "libgtest-dev" "cmake
libgtest-dev
libssl-dev
test: libgmock-dev"
expect 1 "libgtest-dev libgmock-dev" "libgtest-dev
libgmock-dev   # marked only in the comment, test:
cmake"
# A list that is not there is an error of its own, not a pass.
if "$check" "$build" "$dir/missing.txt" >/dev/null 2>&1; then echo "FAIL: a missing list passed"; failures=$((failures + 1)); fi

[ "$failures" -eq 0 ] || exit 1
echo "check-run-deps: all cases as expected"
