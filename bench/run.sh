#!/usr/bin/env bash
# `make bench`: pidwarden's three modes side by side with the tools people use instead.
#
#   bench/run.sh [BUILD_DIR]      (default: build; the binary measured is BUILD_DIR/pidwarden)
#
# Prints one table, writes it to bench/results/latest.md and draws the latency distributions
# into bench/results/latency.png. Peers that are absent are installed with apt-get when run as
# root (and the run says so); otherwise their rows read "absent". Every stage runs under a
# time limit, and the harness reaps every process it starts.
#
# Knobs (environment): ROUNDS (latency, default 300), STARTUP_ROUNDS (300), READY_ROUNDS (300),
# IDLE_SECONDS (3), SCALE_COUNT (500), SCALE_REPEATS (3), TREE_COUNT (200), TREE_REPEATS (9),
# OWNER_IDLE_MS (50: a released owner stays idle 1 to this many ms before it exits; 0: at once).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
results="$here/results"
ROUNDS="${ROUNDS:-300}"
STARTUP_ROUNDS="${STARTUP_ROUNDS:-300}"
READY_ROUNDS="${READY_ROUNDS:-300}"
IDLE_SECONDS="${IDLE_SECONDS:-3}"
SCALE_COUNT="${SCALE_COUNT:-500}"
SCALE_REPEATS="${SCALE_REPEATS:-3}"
TREE_COUNT="${TREE_COUNT:-200}"
TREE_REPEATS="${TREE_REPEATS:-9}"
OWNER_IDLE_MS="${OWNER_IDLE_MS:-50}"

say() { printf 'bench: %s\n' "$*" >&2; }

pw="$build/pidwarden"
[ -x "$pw" ] || { say "no binary at $pw (run make build first)"; exit 1; }

# --- peers and tools --------------------------------------------------------------------------
# command -> Debian package
declare -A package=([tini]=tini [dumb-init]=dumb-init [hyperfine]=hyperfine [gnuplot]=gnuplot-nox
	[setpriv]=util-linux [timeout]=coreutils [setsid]=util-linux)
missing=()
for tool in "${!package[@]}"; do
	command -v "$tool" >/dev/null 2>&1 || missing+=("${package[$tool]}")
done
if [ "${#missing[@]}" -gt 0 ]; then
	if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
		say "installing absent packages: ${missing[*]} (apt-get)"
		export DEBIAN_FRONTEND=noninteractive
		apt-get update -qq >/dev/null
		# shellcheck disable=SC2068
		apt-get install -y -qq --no-install-recommends ${missing[@]} >/dev/null
	else
		say "absent and not installed (run as root to install): ${missing[*]}"
	fi
fi
have() { command -v "$1" >/dev/null 2>&1; }

# --- the harness --------------------------------------------------------------------------------
bin="$build/bench"
mkdir -p "$bin" "$results"
cc="${CC:-cc}"
"$cc" -std=c11 -O2 -Wall -Wextra -Werror -o "$bin/pwbench" "$here/pwbench.c"
"$cc" -std=c11 -O2 -Wall -Wextra -Werror -o "$bin/victim" "$here/victim.c"
"$cc" -std=c11 -O2 -Wall -Wextra -Werror -o "$bin/sixbytes" "$here/sixbytes.c"
"$cc" -std=c11 -O2 -Wall -Wextra -Werror -o "$bin/treeroot" "$here/treeroot.c"
"$cc" -std=c11 -O2 -Wall -Wextra -Werror -o "$bin/minwatch" "$here/minwatch.c"
# The exec-only launcher is built as pidwarden is: static, against musl where it is installed.
launcher_flags=(-std=c11 -O2 -Wall -Wextra -Werror -static -Wl,--gc-sections -Wl,-z,noseparate-code)
if command -v musl-gcc >/dev/null 2>&1 && musl-gcc "${launcher_flags[@]}" -o "$bin/launcher" "$here/launcher.c"; then
	launcher_linkage="static, musl"
else
	"$cc" "${launcher_flags[@]}" -o "$bin/launcher" "$here/launcher.c"
	launcher_linkage="static, glibc"
fi
export PW_BIN="$pw" PW_VICTIM="$bin/victim" PW_SIXBYTES="$bin/sixbytes" PW_TREEROOT="$bin/treeroot" \
	PW_MINWATCH="$bin/minwatch" PW_LAUNCHER="$bin/launcher" PW_OWNER_IDLE_MS="$OWNER_IDLE_MS"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
raw="$work/raw.tsv"
: >"$raw"

stage() { # stage LIMIT_SECONDS ARGS...: one harness stage, bounded, its rows appended to raw
	local limit="$1"
	shift
	say "$1 ..."
	local started=$SECONDS
	if ! timeout --kill-after=5 "$limit" "$bin/pwbench" "$@" </dev/null >>"$raw"; then
		say "stage $1 failed or ran out of its ${limit}s"
		exit 1
	fi
	say "$1 done in $((SECONDS - started))s"
}

total_started=$SECONDS
# Other work on the machine moves every figure; the ratios, taken within one run, less so.
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
stage 300 latency "$work" "$ROUNDS"
stage 120 startup "$STARTUP_ROUNDS"
stage 60 ready "$READY_ROUNDS"
stage 30 resident "$IDLE_SECONDS"
stage 150 scale "$SCALE_COUNT" "$SCALE_REPEATS"
stage 120 tree "$TREE_COUNT" "$TREE_REPEATS"
stage 30 machine 100

# Start-up once more through hyperfine, as a cross-check of the harness's own spawn timing.
if have hyperfine; then
	say "hyperfine cross-check ..."
	timeout 120 hyperfine -N --warmup 20 --runs 200 --export-json "$work/hyperfine.json" \
		-n true "true" \
		-n supervise "$pw --supervise 1 -- true" \
		-n setsid "setsid -w true" \
		-n launcher "$bin/launcher true" \
		-n setsid-launcher "setsid -w $bin/launcher true" \
		-n guard "setsid -w $pw --guard-parent -- true" \
		-n setsid-supervise "setsid -w $pw --supervise 1 -- true" \
		-n pdeathsig "setpriv --pdeathsig KILL true" \
		-n timeout "timeout 100 true" \
		-n tini "tini -s -- true" \
		-n dumb-init "dumb-init true" >/dev/null 2>&1 || say "hyperfine failed"
	# name and median (seconds) of each command, from the JSON, without a JSON tool.
	if [ -s "$work/hyperfine.json" ]; then
		tr -d '\n ' <"$work/hyperfine.json" | grep -o '"command":"[^"]*"\|"median":[0-9.e-]*' |
			paste - - | sed 's/"command":"\([^"]*\)"\t"median":\(.*\)/hyperfine\t\1\t\2/' >>"$raw"
	fi
fi

# --- the table --------------------------------------------------------------------------------
size=$(stat -c %s "$pw")
case "$(sed -n 's/^PW_PROGRAM_LINKED:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)" in
MUSL) linkage="static, musl" ;;
GLIBC) linkage="static, glibc (musl was not usable)" ;;
OFF) linkage="dynamic, glibc" ;;
*) linkage="$(file -b "$pw" 2>/dev/null | cut -d, -f1-5 || echo 'unknown linkage')" ;;
esac
cpu="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
version() { "$@" 2>&1 | head -1; }

awk -F'\t' -v size="$size" -v cpu="$cpu" \
	-v cores="$(nproc)" -v kernel="$(uname -r)" -v commit="$commit" -v date="$(date -u +%Y-%m-%dT%H:%MZ)" \
	-v rounds="$ROUNDS" -v srounds="$STARTUP_ROUNDS" -v rrounds="$READY_ROUNDS" \
	-v idle="$IDLE_SECONDS" -v count="$SCALE_COUNT" -v repeats="$SCALE_REPEATS" \
	-v tree_repeats="$TREE_REPEATS" -v owner_idle="$OWNER_IDLE_MS" \
	-v have_tini="$(have tini && echo 1 || echo 0)" -v have_dumb="$(have dumb-init && echo 1 || echo 0)" \
	-f "$here/table.awk" "$raw" >"$work/latest.md"

# --- the plot ---------------------------------------------------------------------------------
if have gnuplot; then
	plot="$work/latency.gp"
	{
		echo "set terminal pngcairo noenhanced size 1000,600 font 'sans,10'"
		echo "set output '$results/latency.png'"
		echo "set title 'Reaction latency: owner _exit to guarded process dead ($ROUNDS rounds per tool, $(date -u +%F))'"
		echo "set xlabel 'microseconds (log scale)'"
		echo "set ylabel 'fraction of rounds'"
		echo "set logscale x"
		echo "set grid"
		echo "set key right bottom"
		echo "set yrange [0:1]"
		printf "plot "
		sep=""
		for key in pdeathsig supervise guard watch tini minimal polling; do
			f="$work/latency-$key.dat"
			[ -s "$f" ] || continue
			case $key in
			pdeathsig) title="setpriv --pdeathsig KILL (floor)" ;;
			supervise) title="pidwarden --supervise" ;;
			guard) title="pidwarden --guard-parent" ;;
			watch) title="pidwarden --watch" ;;
			tini) title="tini -s -p SIGTERM" ;;
			minimal) title="minimal watcher: poll on a pidfd, kill(-pgid)" ;;
			polling) title="shell loop, kill -0 every 50 ms" ;;
			esac
			printf "%s'%s' using 1:2 with steps lw 2 title '%s'" "$sep" "$f" "$title"
			sep=", "
		done
		echo
	} >"$plot"
	gnuplot "$plot" 2>"$work/gnuplot.err" || { say "gnuplot failed:"; cat "$work/gnuplot.err" >&2; }
else
	say "gnuplot absent: no plot drawn"
fi

{
	cat "$work/latest.md"
	echo
	echo "Machine: $cpu, $(nproc) cores, Linux $(uname -r); load average $load_before before the run," \
		"$(cut -d' ' -f1-3 /proc/loadavg) after it. Binary: $(basename "$build")/pidwarden, $size bytes, $linkage."
	echo "Peers: $(version setpriv --version); $(have tini && version tini --version || echo 'tini absent');" \
		"$(have dumb-init && version dumb-init --version || echo 'dumb-init absent'); $(version timeout --version)."
	echo "Exec-only launcher: $launcher_linkage, $(stat -c %s "$bin/launcher") bytes."
	echo "Commit $commit; whole run $((SECONDS - total_started)) s. Command: \`make bench\` (bench/run.sh $(basename "$build"))."
	[ -s "$results/latency.png" ] && echo && echo "![latency distributions](latency.png)"
} >"$results/latest.md"

cat "$results/latest.md"
say "wrote $results/latest.md and $results/latency.png in $((SECONDS - total_started)) s"
