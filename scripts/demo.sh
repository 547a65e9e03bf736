#!/bin/sh
# Shows pidwarden at work: the usage text, owner resolution failing and succeeding, and each
# mode killing what an owner leaves behind.
set -u
B=${1:-build/pidwarden}

say() { printf '\n== %s\n' "$*"; }

say "no arguments: the usage text, exit 64"
"$B"; echo "exit $?"

say "supervise with an owner 64 generations up, beyond the chain: resolution fails, exit 70"
"$B" --supervise 64 -- true; echo "exit $?"

say "supervise with depth 1: the command runs and its status passes through"
"$B" --supervise 1 -- sh -c 'echo "command runs as pid $$"; exit 3'; echo "exit $?"

# Each mode shows itself in a script of its own.
for part in "$(dirname "$0")"/demo-*.sh; do
	[ -x "$part" ] && "$part" "$B"
done
exit 0
