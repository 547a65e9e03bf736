#!/usr/bin/env bash
# A shell owner that starts a server in place under pidwarden.
#
# The server keeps the pid that $! names (pidwarden replaces itself with it) and dies with its
# whole process group when this script ends, however it ends.
#
#   examples/guard-parent-owner.sh
#
# The owner works until its standard input has a line or ends (press Enter or Ctrl-D), then
# exits; the server and its helper go with it. Look at them with ps(1) meanwhile.
# PIDWARDEN names the binary when it is not on PATH.
set -euo pipefail
PIDWARDEN=${PIDWARDEN:-pidwarden}

# Job control: each background job leads a process group of its own, as guard-parent mode
# requires. (A shell without it can start the job with setsid instead.)
set -m

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/ready"

# The server runs only once pidwarden's guardian watches this shell; it starts a helper in its
# group and reports its own pid and the helper's.
"$PIDWARDEN" --guard-parent -- sh -c 'sleep 600 & echo "$$ $!" >"$1"; wait' server "$dir/ready" &
server=$!

read -r pid helper <"$dir/ready"
echo "owner $$: server $server (pid $pid in its own words) with helper $helper"
read -r _ || true # the owner's own work
echo "owner $$: done; the server's group goes with me"
