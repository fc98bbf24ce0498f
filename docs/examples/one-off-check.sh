#!/bin/sh
# One test now, without the bridge: the HTTP monitor's transaction mode.
# Usage: one-off-check.sh HOST PORT PAGE
# Prints the result, one "name=value" a line. Exit status 0 once a result
# is written, 1 when the test line could not be parsed.
set -eu
host=$1 port=$2 page=$3
bin=${TARNHOME:-/opt/tarnwell}/vdx/platform/linux2x86/bin

# Line 1, the test: the 23 fields of a profile's <httpelement> in order,
# each in double quotes (server, page, port, local address, timeout, poll
# interval, failure retests, retest interval, command, form name,
# authentication type, domain, user, password, extra; then the proxy's
# no-cache flag, use-proxy flag, server, port, authentication type, domain,
# user, password).
# Line 2, the service-level rules: fields separated by the byte 034, rules
# ended by the byte 035. A rule: element name, reason, condition, value,
# type, status, group.
{
  printf '"%s" "%s" "%s" "" "10" "60" "0" "0" "GET" "" "" "" "" "" "" "false" "false" "" "" "" "" "" ""\n' \
    "$host" "$page" "$port"
  printf 'status\034HTTP error status\034>=\034400\034INTEGER\034FAILED\0341\035'
  printf 'totalTime\034page took over 5 seconds\034>\0345.0\034REAL\034FAILED\0342\035\n'
} | "$bin/pqa_m_http" -transx -messagelog stderr | tr '\034' '='
