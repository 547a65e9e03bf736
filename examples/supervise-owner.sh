#!/bin/sh
# A shell owner with a background worker that must not outlive it.
#
# pidwarden runs the worker in a process group of its own and kills that group when this
# script ends, however it ends: a normal exit, an error under set -e, or SIGKILL.
#
#   examples/supervise-owner.sh
#
# The owner works until its standard input has a line or ends (press Enter or Ctrl-D), then
# exits; the worker and its helper go with it. Look at them with ps(1) meanwhile.
# PIDWARDEN names the binary when it is not on PATH.
set -eu
PIDWARDEN=${PIDWARDEN:-pidwarden}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/ready"

# Depth 1: the owner is the process that starts pidwarden, this shell. The worker starts a
# helper in its own group and reports both pids once it runs.
"$PIDWARDEN" --supervise 1 -- sh -c 'sleep 600 & echo "$$ $!" >"$1"; wait' worker "$dir/ready" &
supervisor=$!

read -r worker helper <"$dir/ready"
echo "owner $$: supervisor $supervisor runs worker $worker with helper $helper"
read -r _ || true # the owner's own work
echo "owner $$: done; the worker's group goes with me"
