#!/usr/bin/env bash
# Writes a manual page for each program from its own --help and --version
# (help2man, Debian package help2man): the summary line under the usage is
# the page's NAME; a program under sbin/ gets section 8, others section 1.
#
# usage: tools/make-man-pages.sh OUT_DIR PROGRAM...
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  sed -n 2,6p "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
[ $# -ge 2 ] || { echo "usage: $0 OUT_DIR PROGRAM..." >&2; exit 2; }
command -v help2man >/dev/null || { echo "make-man-pages: help2man is not installed (apt-get install help2man)" >&2; exit 1; }
out=$1
shift
mkdir -p "$out"
for program in "$@"; do
  name=$(basename "$program")
  # The first line that is neither a usage line nor its continuation.
  summary=$("$program" --help | sed -n '/^Usage: /d; /^  or:  /d; p' | head -n 1)
  [ -n "$summary" ] || { echo "make-man-pages: $program --help has no summary line" >&2; exit 1; }
  summary=${summary%.}
  summary="$(printf '%s' "${summary:0:1}" | tr '[:upper:]' '[:lower:]')${summary:1}"
  section=1
  case "$program" in */sbin/* | */monitor) section=8 ;; esac
  help2man --no-info --section="$section" --name="$summary" --output="$out/$name.$section" "$program"
done
