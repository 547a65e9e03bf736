#!/bin/sh
# Watch mode: an owner starts a controller, the controller starts a child of its own (leading
# its own process group, with a grandchild in it) and a monitor beside them, and names the
# child with "TRACK". When the owner exits, the monitor kills the tracked group and the
# controller.
# Usage: demo-watch.sh PATH-TO-PIDWARDEN
set -u
B=${1:?usage: demo-watch.sh PATH-TO-PIDWARDEN}
case $B in /*) ;; *) B=$(pwd)/$B ;; esac

dir=$(mktemp -d)
pids=""
cleanup() {
	for p in $pids; do kill -9 "$p" 2>/dev/null; done
	rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Gone: no such process, or one that has ended and waits only to be reaped.
gone() {
	state=$(sed -n 's/^.*) \([A-Z]\).*$/\1/p' "/proc/$1/stat" 2>/dev/null)
	[ -z "$state" ] || [ "$state" = Z ]
}

# Up to five seconds for a process to end.
wait_gone() {
	i=0
	while ! gone "$1"; do
		i=$((i + 1))
		[ $i -ge 50 ] && return 1
		sleep 0.1
	done
}

printf '\n== watch mode: the owner exits, the tracked group and the controller go with it\n'

# The owner, in python3: it forks the controller, which does the rest, and exits once the
# controller reports that its child is tracked.
python3 - "$B" "$dir/pids" <<'PY'
import fcntl, os, select, signal, subprocess, sys

binary, pid_file = sys.argv[1], sys.argv[2]
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)

def controller(report):
    owner = os.getppid()
    child = subprocess.Popen(["sh", "-c", "sleep 300 & echo $!; wait"],
                             stdout=subprocess.PIPE, start_new_session=True)
    try:
        grandchild = int(child.stdout.readline())
        watch(owner, child, grandchild, report)
    except BaseException:
        os.killpg(child.pid, signal.SIGKILL)
        raise

def watch(owner, child, grandchild, report):
    monitor = subprocess.Popen([binary, "--watch", str(owner), str(os.getpid())],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    # The monitor closes its standard output after the token.
    token = monitor.stdout.read()
    print(f"monitor {monitor.pid} says {token!r}", flush=True)
    # A channel of one page is writable again only once the monitor has read all of it; the
    # second line is read only after the first has been carried out.
    channel = monitor.stdin.fileno()
    fcntl.fcntl(channel, F_SETPIPE_SZ, 4096)
    for line in (b"TRACK %d\n" % child.pid, b"UNTRACK 2\n"):
        os.write(channel, line)
        if not select.select([], [channel], [], 5)[1]:
            sys.exit("the monitor did not read its input")
    print(f"controller {os.getpid()} sent: TRACK {child.pid}", flush=True)
    os.write(report, f"{child.pid} {grandchild} {monitor.pid}\n".encode())
    while True:
        signal.pause()

r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    try:
        controller(w)
    finally:
        os._exit(1)
os.close(w)
if not select.select([r], [], [], 10)[0]:
    os.kill(pid, signal.SIGKILL)
    sys.exit("the controller did not report")
report = os.read(r, 100).split()
if len(report) != 3:
    sys.exit("the controller could not start the monitor")
tracked, grandchild, monitor = report
with open(pid_file, "w") as f:
    f.write(f"{os.getpid()} {pid} {tracked.decode()} {grandchild.decode()} {monitor.decode()}\n")
print(f"owner {os.getpid()}: controller {pid}, tracked child {tracked.decode()} "
      f"with grandchild {grandchild.decode()} in its group", flush=True)
print(f"owner {os.getpid()} exits now", flush=True)
os._exit(0)
PY

[ -s "$dir/pids" ] || { echo "the watch demonstration could not start"; exit 1; }
read -r owner controller tracked grandchild monitor <"$dir/pids"
pids="$controller $tracked $grandchild $monitor"

status=0
for who in "tracked child:$tracked" "grandchild:$grandchild" "controller:$controller" \
	"monitor:$monitor"; do
	name=${who%%:*}
	pid=${who#*:}
	if wait_gone "$pid"; then
		echo "$name $pid: gone"
	else
		echo "$name $pid: STILL RUNNING"
		status=1
	fi
done
exit $status
