#!/usr/bin/env bash
# Runs a test program through a launcher that needs root (a private network
# namespace, the monitor's sandbox), or skips it with the reason when the
# user is not root. Listing the tests (--gtest_list_tests, as CMake's test
# discovery does) runs the program directly: it needs no namespace.
#
# Usage: as_root.sh REASON N LAUNCHER-WORD... PROGRAM [ARG...]
#   REASON  why root is needed, printed when the test is skipped
#   N       how many words the launcher has (it may contain "--" itself)
# A skipped test exits 77 after that line: the GoogleTest programs register
# that code as a skip, the fuzz runs the line (a fuzzer reports a fault with 77).
set -euo pipefail
reason=$1 n=$2
shift 2
launcher=("${@:1:n}")
shift "$n"

for arg in "$@"; do
  [ "$arg" != --gtest_list_tests ] || exec "$@"
done
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root ($reason); run the tests as root to include it"
  exit 77
fi
exec "${launcher[@]}" "$@"
