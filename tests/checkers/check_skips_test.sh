#!/bin/sh
# scripts/check-skips on small fixtures: a build folder of four labelled tests and a JUnit file per
# case. A test of a label this machine runs that skipped fails the check, with its name; a skipped
# unit test, or a run with nothing skipped, passes it.
set -u
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../../scripts/check-skips"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/CTestTestfile.cmake" <<'END'
add_test(GatewayFixture.Connects "true")
set_tests_properties(GatewayFixture.Connects PROPERTIES LABELS "gateway")
add_test(NetnsFixture.OwnLink "true")
set_tests_properties(NetnsFixture.OwnLink PROPERTIES LABELS "netns")
add_test(KeyringFixture.Stores "true")
set_tests_properties(KeyringFixture.Stores PROPERTIES LABELS "keyring")
add_test(UnitFixture.Adds "true")
set_tests_properties(UnitFixture.Adds PROPERTIES LABELS "unit")
END

# junit SKIPPED...: the run's JUnit file as ctest writes it, the named tests skipped by their own
# check (SKIP_REGULAR_EXPRESSION), the others passed.
junit() {
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<testsuite name="fixture" tests="4" failures="0" disabled="0" skipped="'$#'" hostname="" time="0">'
  for test in GatewayFixture.Connects NetnsFixture.OwnLink KeyringFixture.Stores UnitFixture.Adds; do
    skipped=""
    for s in "$@"; do [ "$s" = "$test" ] && skipped=1; done
    if [ -n "$skipped" ]; then
      echo "  <testcase name=\"$test\" classname=\"$test\" time=\"0.01\" status=\"notrun\">"
      echo '    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>'
      echo '    <system-out>[  SKIPPED ] the machine cannot host it</system-out>'
    else
      echo "  <testcase name=\"$test\" classname=\"$test\" time=\"0.01\" status=\"run\">"
      echo '    <system-out>[  PASSED  ] 1 test.</system-out>'
    fi
    echo '  </testcase>'
  done
  echo '</testsuite>'
}

# Read here, apart from the checker's own reading: root with /dev/net/tun runs gateway and netns tests.
privileged=no
[ "$(id -u)" -eq 0 ] && [ -e /dev/net/tun ] && privileged=yes

failures=0
# expect WANTED NAME SKIPPED...: check-skips on a run where SKIPPED skipped exits WANTED (0 or 1),
# and a failure names every one of the tests it blames (NAME, space-separated).
expect() {
  wanted=$1 names=$2
  shift 2
  junit "$@" >"$dir/run.xml"
  "$check" "$dir" "$dir/run.xml" >"$dir/out" 2>&1
  status=$?
  if [ "$status" -ne "$wanted" ]; then
    echo "FAIL: skipped '$*': check-skips exited $status, not $wanted; it said:"; cat "$dir/out"
    failures=$((failures + 1))
    return
  fi
  for name in $names; do
    if ! grep -q "$name" "$dir/out"; then
      echo "FAIL: skipped '$*': check-skips does not name $name; it said:"; cat "$dir/out"
      failures=$((failures + 1))
    fi
  done
}

expect 0 "" # nothing skipped
expect 0 "" UnitFixture.Adds
expect 1 "KeyringFixture.Stores" KeyringFixture.Stores UnitFixture.Adds
if [ "$privileged" = yes ]; then
  expect 1 "GatewayFixture.Connects" GatewayFixture.Connects
  expect 1 "NetnsFixture.OwnLink" NetnsFixture.OwnLink
  expect 1 "GatewayFixture.Connects KeyringFixture.Stores" GatewayFixture.Connects KeyringFixture.Stores
else
  expect 0 "" GatewayFixture.Connects NetnsFixture.OwnLink
fi
# Bad input: a JUnit file that is not one, or a missing one, fails the check instead of passing it.
printf 'not xml' >"$dir/run.xml"
if "$check" "$dir" "$dir/run.xml" >/dev/null 2>&1; then echo "FAIL: a broken JUnit file passed"; failures=$((failures + 1)); fi
if "$check" "$dir" "$dir/missing.xml" >/dev/null 2>&1; then echo "FAIL: a missing JUnit file passed"; failures=$((failures + 1)); fi

[ "$failures" -eq 0 ] || exit 1
echo "check-skips: all cases as expected (privileged: $privileged)"
