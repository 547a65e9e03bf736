#!/bin/sh
# Runs the suite as built for release (what `make test-plain` runs) beside two busy processes per
# processor, ROUNDS times in a row (3 unless given), and stops at the first failure. A suite that
# only passes on a quiet machine reports faults that are not there; this shows that it does not.
#
#   scripts/test-under-load.sh [BUILD_DIR [ROUNDS]]
set -eu

build=${1:-build}
rounds=${2:-3}
[ -f "$build/CTestTestfile.cmake" ] || {
	echo "test-under-load: no tests in $build (make build first)" >&2
	exit 2
}

busy=""
stop_busy() {
	# shellcheck disable=SC2086
	[ -z "$busy" ] || kill $busy 2>/dev/null || true
	# shellcheck disable=SC2086
	[ -z "$busy" ] || wait $busy 2>/dev/null || true
}
trap stop_busy EXIT
trap 'exit 130' INT TERM HUP

cpus=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
i=0
while [ "$i" -lt $((cpus * 2)) ]; do
	sh -c 'while :; do :; done' &
	busy="$busy $!"
	i=$((i + 1))
done

run=1
while [ "$run" -le "$rounds" ]; do
	echo "test-under-load: run $run of $rounds beside $((cpus * 2)) busy processes ($(cut -d' ' -f1-3 /proc/loadavg))"
	start=$(date +%s)
	if ! ctest --test-dir "$build" --output-on-failure -j "$cpus" -LE long; then
		echo "test-under-load: run $run failed" >&2
		exit 1
	fi
	echo "test-under-load: run $run passed in $(($(date +%s) - start)) s"
	run=$((run + 1))
done
echo "test-under-load: $rounds runs in a row passed"
