#!/bin/sh
# Supervise mode: an owner shell runs a command under pidwarden and exits while the command
# runs; the command's whole process group, a grandchild included, goes with it.
set -u
B=${1:-build/pidwarden}

say() { printf '\n== %s\n' "$*"; }

dir=$(mktemp -d)
group=
pidwarden=
cleanup() {
	[ -n "$group" ] && kill -KILL -- "-$group" 2>/dev/null
	rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/ready"

# Every process of one group, as ps sees it.
show_group() {
	ps -eo pid,ppid,pgid,stat,args | awk -v g="$1" 'NR == 1 || $3 == g'
}

say "supervise: the owner exits, the command's process group is killed"
# The command leaves a grandchild (sleep) in its group and reports both pids on the fifo.
# The owner waits for that report, so pidwarden is armed, shows the group, and exits.
timeout 10 sh -c '
	"$1" --supervise 1 -- sh -c "sleep 300 & echo \$\$ \$! > \"\$0\"; wait" "$2/ready" &
	echo "owner $$ started pidwarden $!"
	read -r command grandchild < "$2/ready"
	echo "$command $!" > "$2/group"
	echo "command $command leads group $command; grandchild $grandchild is in it:"
	ps -eo pid,ppid,pgid,stat,args | awk -v g="$command" "NR == 1 || \$3 == g"
	echo "owner $$ exits"
' owner "$B" "$dir"

read -r group pidwarden < "$dir/group" 2>/dev/null
if [ -z "$group" ]; then
	echo "the command did not start"
	exit 1
fi
# pidwarden kills the group as soon as it sees the owner's exit; allow it up to 5 s.
tries=0
while [ -n "$(show_group "$group" | sed 1d)" ] && [ $tries -lt 50 ]; do
	sleep 0.1
	tries=$((tries + 1))
done
echo "after the owner's exit, group $group:"
show_group "$group"
if [ -n "$(show_group "$group" | sed 1d)" ]; then
	echo "group $group is still there"
	exit 1
fi
echo "every process of group $group is gone"
if kill -0 "$pidwarden" 2>/dev/null; then
	echo "pidwarden $pidwarden is still running"
	exit 1
fi
echo "and pidwarden $pidwarden has ended"
group=
exit 0
