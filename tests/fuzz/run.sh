#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer (address and undefined-behaviour sanitizers
# on) in a build directory of their own, runs each for FUZZ_SECONDS (60 by default) from its
# seed corpus, and reports how many inputs each executed. FUZZ_RUNS, when set, runs each target
# for that many inputs instead, however long it takes. New inputs go to the build
# directory's corpus (fold the ones that add coverage into the seeds with the target's
# -merge=1 tests/fuzz/corpus/<target> <build>/corpus/<target>); a crashing input is written
# under findings/ and fails the run: fix the fault, then keep the input in
# tests/fuzz/corpus/<target>/ so the suite replays it.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
runs_wanted=${FUZZ_RUNS:-}
if [ -n "$runs_wanted" ]; then
	limit="-runs=$runs_wanted"
	span="$runs_wanted inputs"
else
	limit="-max_total_time=$seconds"
	span="$seconds s"
fi
cxx=${FUZZ_CXX:-clang++}

"$root/scripts/install-deps.sh" clang
# The engine itself ships apart from the compiler on Debian.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
	>"$probe/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
	version=$("$cxx" -dumpversion | cut -d. -f1)
	echo "installing the libFuzzer runtime for clang $version"
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "libclang-rt-$version-dev" >/dev/null
fi

mkdir -p "$build/findings"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
	-I$root/src -I$root/tests/races"

# The control channel's target brings its own queue registration, signals through a hold and
# kill(), and the scripted process records in place of the real ones.
control_sources="$root/tests/fuzz/control_target.cpp $root/tests/races/scripted_records.cpp
	$root/src/modes/watch/control.cpp $root/src/proc/identity.cpp $root/src/proc/events.cpp
	$root/src/proc/number.cpp $root/src/proc/log.cpp $root/src/proc/outcome.cpp
	$root/src/proc/inherited.cpp $root/src/proc/tree.cpp
	$root/src/platform/linux/group.cpp $root/src/platform/linux/tree.cpp"
# The command line's target links the whole program but main.
command_line_sources="$root/tests/fuzz/command_line_target.cpp
	$(find "$root/src" -name '*.cpp' ! -name main.cpp ! -path '*/platform/bsd/*' | sort)"

echo "building the fuzz targets in $build"
# shellcheck disable=SC2086
"$cxx" $flags $control_sources -o "$build/fuzz_control"
# shellcheck disable=SC2086
"$cxx" $flags $command_line_sources -o "$build/fuzz_command_line"

status=0
for target in control command_line; do
	mkdir -p "$build/corpus/$target"
	log="$build/$target.log"
	echo "fuzzing $target for $span"
	started=$(date +%s)
	if "$build/fuzz_$target" "$limit" -print_final_stats=1 \
		-artifact_prefix="$build/findings/$target-" \
		"$build/corpus/$target" "$root/tests/fuzz/corpus/$target" >"$log" 2>&1; then
		result="no finding"
	else
		result="FINDING (see $build/findings/ and $log)"
		status=1
	fi
	elapsed=$(($(date +%s) - started))
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
	coverage=$(sed -n 's/.*DONE *cov: \([0-9]*\).*corp: \([0-9]*\).*/\1 edges, corpus of \2 inputs/p' "$log" |
		tail -n 1)
	echo "$target: ${runs:-?} executions in $elapsed s, ${coverage:-?}, $result"
done
exit $status
