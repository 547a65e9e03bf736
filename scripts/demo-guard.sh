#!/bin/sh
# Guard-parent mode: COMMAND runs in place of pidwarden, bound to the process that started it.
# When that owner exits, COMMAND and everything in its process group are killed; when COMMAND
# exits by itself, what it left in its group is killed.
set -u
B=${1:?usage: demo-guard.sh PATH-TO-PIDWARDEN}
work=$(mktemp -d)
owner=
cleanup() {
	[ -n "$owner" ] && kill -KILL "$owner" 2>/dev/null
	for g in $(cat "$work/groups" 2>/dev/null); do kill -KILL -- "-$g" 2>/dev/null; done
	rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }

# The live processes (zombies left out) of one process group: pid, parent, group, command.
members() {
	ps -e -o pid=,ppid=,pgid=,stat=,args= |
		awk -v g="$1" '$3 == g && $4 !~ /^Z/ { $4 = ""; print }'
}
show() {
	printf '   %6s %6s %6s  %s\n' PID PPID PGID COMMAND
	members "$1" | while read -r pid ppid pgid args; do
		printf '   %6s %6s %6s  %s\n' "$pid" "$ppid" "$pgid" "$args"
	done
}

# Waits up to five seconds for a process group to empty.
gone() {
	i=0
	while [ -n "$(members "$1")" ]; do
		i=$((i + 1))
		[ "$i" -gt 50 ] && return 1
		sleep 0.1
	done
}

say "guard-parent started inside its parent's process group: refused, exit 70"
"$B" --guard-parent -- echo "never printed"
echo "exit $?"

say "guard-parent as a group leader, then its owner exits"
mkfifo "$work/started" "$work/report"
# The owner: a shell that starts pidwarden in the background under setsid (which does not fork
# here, as its caller leads no group), so pidwarden is the shell's child and a group leader.
# It tells which pid it started, then waits.
sh -c 'setsid "$0" --guard-parent -- sh -c "sleep 300 >/dev/null & echo \$\$ \$!; wait" >"$1" &
	echo "$!" >"$2"; wait' "$B" "$work/report" "$work/started" &
owner=$!
started=$(timeout 10 head -n 1 "$work/started")
read -r cmd grandchild <<EOF
$(timeout 10 head -n 1 "$work/report")
EOF
if [ -z "${cmd:-}" ]; then
	echo "COMMAND did not start"
	exit 1
fi
echo "$cmd" >>"$work/groups"
echo "owner shell $owner started pidwarden as pid $started; COMMAND runs as pid $cmd, in place,"
echo "and leads its group with its child $grandchild:"
show "$cmd"
# The guardian: the child of COMMAND that leads a group of its own.
guardian=$(ps -e -o pid=,ppid=,pgid= | awk -v c="$cmd" '$2 == c && $3 == $1 { print $1 }')
echo "the guardian, a child of COMMAND in a group of its own:"
show "${guardian:-0}"
echo "killing the owner shell $owner"
kill -KILL "$owner"
wait "$owner" 2>/dev/null
owner=
if gone "$cmd"; then echo "group $cmd is gone: COMMAND and its grandchild were killed"; else echo "group $cmd is still there:"; show "$cmd"; fi
if [ -n "$guardian" ] && gone "$guardian"; then echo "and the guardian has ended"; fi

say "guard-parent whose COMMAND exits by itself and leaves a grandchild behind"
setsid "$B" --guard-parent -- sh -c 'sleep 300 >/dev/null & echo "$$ $!"; exit 4' >"$work/out"
echo "exit $? (COMMAND's own status)"
read -r cmd grandchild <"$work/out"
echo "$cmd" >>"$work/groups"
if gone "$cmd"; then echo "group $cmd is gone: the grandchild $grandchild it left was killed"; else echo "group $cmd is still there:"; show "$cmd"; fi
exit 0
