#!/usr/bin/env bash
# A CI step that starts a background service for its tests. CI ends a step that runs too long
# with a timeout, which kills the step's shell (and its process group), not what the step put
# in groups of its own: without pidwarden the service, and what it started, would outlive the
# job. Under pidwarden they end with the step, however it ends.
#
#   PIDWARDEN=build/pidwarden timeout -s KILL 600 examples/recipes/ci-step.sh
#
# Its first line names the pids; the "tests" then run until its standard input ends.
set -euo pipefail
PIDWARDEN=${PIDWARDEN:-pidwarden}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/ready"

# Job control: the service leads a process group of its own, as guard-parent mode requires,
# and $! is the service itself. The service starts a worker in its group and says when it runs.
set -m
"$PIDWARDEN" --guard-parent -- sh -c 'sleep 3600 & echo "$$ $!" >"$1"; wait' service "$dir/ready" &
read -r service worker <"$dir/ready"
set +m
echo "step $$ service $service worker $worker"

# The step's tests, which talk to the service; they may hang, and the CI's timeout ends them.
cat >/dev/null
echo "tests done; the service goes with the step"
