#!/bin/sh
# One test now, without the bridge: the HTTP monitor's transaction mode.
# Usage: one-off-check.sh HOST PORT PAGE
# Prints "LEVEL - reason (message)", then the result, one "name=value" a
# line. Exit status as schedulers expect: 0 GOOD, 1 MARGINAL, 2 FAILED,
# 3 UNKNOWN (also a test that could not be run, and a wrong command line).
set -u
if [ "$#" -ne 3 ]; then
  echo "usage: one-off-check.sh HOST PORT PAGE" >&2
  exit 3
fi
host=$1 port=$2 page=$3
bin=${TARNHOME:-/opt/tarnwell}/vdx/platform/linux2x86/bin
if [ ! -x "$bin/pqa_m_http" ]; then
  echo "UNKNOWN - no HTTP monitor at $bin/pqa_m_http (set TARNHOME to the install directory)"
  exit 3
fi

# Line 1, the test: the 23 fields of a profile's <httpelement> in order,
# each in double quotes (server, page, port, local address, timeout, poll
# interval, failure retests, retest interval, command, form name,
# authentication type, domain, user, password, extra; then the proxy's
# no-cache flag, use-proxy flag, server, port, authentication type, domain,
# user, password).
# Line 2, the service-level rules: fields separated by the byte 034, rules
# ended by the byte 035. A rule: element name, reason, condition, value,
# type, status, group. Group 1 comes first: a server that does not answer
# has no status element, and a rule on a missing element holds. Group 3
# catches a page whose body was cut short or malformed (the status line
# alone said 200).
result=$(
  {
    printf '"%s" "%s" "%s" "" "10" "60" "0" "0" "GET" "" "" "" "" "" "" "false" "false" "" "" "" "" "" ""\n' \
      "$host" "$page" "$port"
    printf 'totalTime\034no answer from the server\034>=\034999999\034INTEGER\034FAILED\0341\035'
    printf 'status\034HTTP error status\034>=\034400\034INTEGER\034FAILED\0342\035'
    printf 'percentageDownloadedGood\034page not downloaded in full\034<\034100.0\034REAL\034FAILED\0343\035'
    printf 'totalTime\034page took over 5 seconds\034>\0345.0\034REAL\034FAILED\0344\035'
    printf 'totalTime\034page took over 2 seconds\034>\0342.0\034REAL\034MARGINAL\0345\035\n'
  } | "$bin/pqa_m_http" -transx -messagelog stderr
)
status=$?
result=$(printf '%s\n' "$result" | tr '\034' '=')
value() { printf '%s\n' "$result" | sed -n "s/^$1=//p" | head -n 1; }

level=$(value serviceLevel)
[ "$status" -eq 0 ] || level=0
case "$level" in
  1) word=GOOD exit_status=0 ;;
  2) word=MARGINAL exit_status=1 ;;
  3) word=FAILED exit_status=2 ;;
  *) word=UNKNOWN exit_status=3 ;;
esac
echo "$word - $(value resultString) ($(value message))"
printf '%s\n' "$result"
exit "$exit_status"
