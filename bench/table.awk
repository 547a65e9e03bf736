# Turns pwbench's tab-separated rows into the Markdown table of bench/results/latest.md.
# Rows: latency|startup|ready KEY N P50 P90 P99 FAILED; resident KEY STARTED HWM RSS PSS SWITCHES
# TICKS; scale KEY COUNT DONE MEDIAN_MS MIN_MS MAX_MS PSS_KB FAILED; tree KEY COUNT DONE
# MEDIAN_MS MIN_MS MAX_MS FAILED; hyperfine KEY MEDIAN_S.

function ratio(a, b) { return (a > 0 && b > 0) ? sprintf("%.2f", a / b) : "n/a" }
function verdict(ok) { targets++; if (ok) met++; return ok ? "met" : "**missed**" }
function num(x, f) { return x < 0 || x == "" ? "n/a" : sprintf(f, x) }

BEGIN {
	name["pdeathsig"] = "setpriv --pdeathsig KILL (the floor)"
	name["supervise"] = "pidwarden --supervise 1 --"
	name["guard"] = "pidwarden --guard-parent --"
	name["watch"] = "pidwarden --watch OWNER CONTROLLER"
	name["tini"] = "tini -s -p SIGTERM --"
	name["polling"] = "sh: while kill -0 OWNER; sleep 0.05; kill -9"
	name["minimal"] = "minimal watcher: poll on a pidfd, kill(-pgid)"
	name["dumb-init"] = "dumb-init"
	name["timeout"] = "timeout 1000"
	cmd["true"] = "true"
	cmd["supervise"] = "pidwarden --supervise 1 -- true"
	cmd["setsid"] = "setsid -w true"
	cmd["launcher"] = "launcher true"
	cmd["setsid-launcher"] = "setsid -w launcher true"
	cmd["guard"] = "setsid -w pidwarden --guard-parent -- true"
	cmd["setsid-supervise"] = "setsid -w pidwarden --supervise 1 -- true"
	cmd["pdeathsig"] = "setpriv --pdeathsig KILL true"
	cmd["timeout"] = "timeout 100 true"
	cmd["tini"] = "tini -s -- true"
	cmd["dumb-init"] = "dumb-init true"
	pidwarden["supervise"] = pidwarden["guard"] = pidwarden["watch"] = 1
}

$1 == "latency" { lat_n[$2] = $3; p50[$2] = $4; p90[$2] = $5; p99[$2] = $6; lat_fail[$2] = $7 }
$1 == "startup" { st_n[$2] = $3; st50[$2] = $4; st90[$2] = $5; st_fail[$2] = $7 }
$1 == "ready" { rd_n[$2] = $3; rd50[$2] = $4; rd90[$2] = $5; rd_fail[$2] = $7 }
$1 == "resident" { started[$2] = $3; hwm[$2] = $4; rss[$2] = $5; pss[$2] = $6; sw[$2] = $7; ticks[$2] = $8 }
$1 == "scale" { sc_count = $3; sc_done[$2] = $4; sc50[$2] = $5; scmin[$2] = $6; scmax[$2] = $7; scpss[$2] = $8; sc_fail[$2] = $9 }
$1 == "tree" { tr_count = $3; tr_done[$2] = $4; tr50[$2] = $5; trmin[$2] = $6; trmax[$2] = $7; tr_fail[$2] = $8 }
$1 == "hyperfine" { hf[$2] = $3 * 1000 }
$1 == "machine" { machine[$2] = $3 }

END {
	printf "# pidwarden benchmark, %s\n\n", date
	printf "All figures from one run of `make bench`; peers and pidwarden interleaved round by round.\n\n"

	printf "## Reaction latency\n\n"
	printf "From the owner's `_exit` (a CLOCK_MONOTONIC stamp the owner takes last) to the death of the " \
		"guarded process (seen by an observer holding a pidfd on it). Released, the owner stays idle " \
		"%s before it exits, the same draw for every tool of a round, so that what waits on it has " \
		"gone to sleep, as with a real owner. %d rounds per tool, microseconds; ratios to the " \
		"parent-death-signal floor of the same run.\n\n",
		(owner_idle > 0 ? sprintf("a random 1 to %d ms", owner_idle) : "not at all"), rounds
	printf "| tool | p50 µs | p90 µs | p99 µs | p50 ÷ floor | p90 ÷ floor | p99 ÷ floor | target (p50 ≤ 1.1, p90 ≤ 1.2, p50 below tini's) |\n"
	printf "|---|---:|---:|---:|---:|---:|---:|---|\n"
	n = split("pdeathsig supervise guard watch tini minimal polling", order, " ")
	for (i = 1; i <= n; i++) {
		k = order[i]
		if (!(k in p50)) { printf "| %s | absent | | | | | | |\n", name[k]; continue }
		t = ""
		if (k in pidwarden)
			t = verdict(p50[k] <= 1.1 * p50["pdeathsig"] && p90[k] <= 1.2 * p90["pdeathsig"] &&
				    (!("tini" in p50) || p50[k] < p50["tini"]) && lat_fail[k] == 0)
		fail = lat_fail[k] > 0 ? sprintf(" (%d failed rounds)", lat_fail[k]) : ""
		printf "| %s%s | %.0f | %.0f | %.0f | %s | %s | %s | %s |\n", name[k], fail, p50[k], p90[k], p99[k],
			ratio(p50[k], p50["pdeathsig"]), ratio(p90[k], p90["pdeathsig"]), ratio(p99[k], p99["pdeathsig"]), t
	}
	printf "| dumb-init, timeout | no tie to an owner: the guarded process outlives it | | | | | | |\n\n"

	printf "## Start-up\n\n"
	printf "`true` bare and through each wrapper: spawn to reaped, %d interleaved rounds, milliseconds; " \
		"hyperfine's median (`hyperfine -N`, 200 runs each, one command after another) beside it.\n\n", srounds
	printf "| command | median ms | p90 ms | ÷ bare true | hyperfine median ms | target |\n"
	printf "|---|---:|---:|---:|---:|---|\n"
	n = split("true launcher supervise guard setsid-supervise setsid-launcher setsid pdeathsig timeout tini dumb-init",
		  order, " ")
	for (i = 1; i <= n; i++) {
		k = order[i]
		if (!(k in st50) || st_n[k] == 0) { printf "| `%s` | absent | | | | |\n", cmd[k]; continue }
		t = ""
		if (k == "supervise")
			t = sprintf("≤ 0.8 × dumb-init: %s × → %s", ratio(st50[k], st50["dumb-init"]),
				verdict(st50[k] <= 0.8 * st50["dumb-init"]))
		if (k == "guard")
			t = sprintf("≤ 1.15 × `setsid -w launcher true`: %s × → %s",
				ratio(st50[k], st50["setsid-launcher"]),
				verdict(st50[k] <= 1.15 * st50["setsid-launcher"] && st_n["setsid-launcher"] > 0))
		if (k == "setsid-supervise")
			t = sprintf("(guard-parent's path without its guardian: %s × `setsid -w launcher true`)",
				ratio(st50[k], st50["setsid-launcher"]))
		if (k == "setsid-launcher")
			t = sprintf("(the floor of an in-place launcher: %s × `setsid -w true`)",
				ratio(st50[k], st50["setsid"]))
		fail = st_fail[k] > 0 ? sprintf(" (%d failed)", st_fail[k]) : ""
		printf "| `%s`%s | %.2f | %.2f | %s | %s | %s |\n", cmd[k], fail, st50[k] / 1000, st90[k] / 1000,
			ratio(st50[k], st50["true"]), (k in hf) ? sprintf("%.2f", hf[k]) : "n/a", t
	}

	printf "\n## Time to READY\n\n"
	printf "From spawn to the six bytes read, %d interleaved rounds, microseconds.\n\n", rrounds
	printf "| program | median µs | p90 µs | ratio | target |\n|---|---:|---:|---:|---|\n"
	printf "| `pidwarden --watch OWNER CONTROLLER` until \"READY\\n\" | %.0f | %.0f | %s | ≤ 0.8 → %s |\n",
		rd50["watch-ready"], rd90["watch-ready"], ratio(rd50["watch-ready"], rd50["six-bytes"]),
		verdict(rd50["watch-ready"] <= 0.8 * rd50["six-bytes"] && rd_fail["watch-ready"] == 0)
	printf "| a dynamically linked C program that writes six bytes | %.0f | %.0f | 1 | |\n",
		rd50["six-bytes"], rd90["six-bytes"]

	printf "\n## Waiting wrappers: memory and idle cost\n\n"
	printf "Each wrapper around one sleeping process, all at once; idle cost over %d s: context switches " \
		"(voluntary and forced) and CPU ticks (own and reaped children's).\n\n", idle
	printf "| wrapper | VmHWM kB | VmRSS kB | Pss kB | switches | ticks | target (VmHWM ≤ 150, 0 and 0) |\n"
	printf "|---|---:|---:|---:|---:|---:|---|\n"
	n = split("supervise guard watch tini dumb-init timeout polling pdeathsig", order, " ")
	for (i = 1; i <= n; i++) {
		k = order[i]
		label = name[k]
		if (k == "guard") label = label " (the guardian)"
		if (k == "watch") label = label " (the monitor)"
		if (k == "pdeathsig") { printf "| %s | no waiting process: the kernel holds the tie | | | | | |\n", label; continue }
		if (!(k in started) || started[k] != 1) { printf "| %s | absent | | | | | |\n", label; continue }
		t = ""
		if (k in pidwarden)
			t = verdict(hwm[k] >= 0 && hwm[k] <= 150 && sw[k] == 0 && ticks[k] == 0)
		printf "| %s | %s | %s | %s | %s | %s | %s |\n", label, num(hwm[k], "%d"), num(rss[k], "%d"),
			num(pss[k], "%d"), num(sw[k], "%d"), num(ticks[k], "%d"), t
	}

	printf "\n## Scale: %d guarded processes under one owner\n\n", sc_count
	printf "%d wrappers, each around one sleeping process; the time from the owner's exit until the last " \
		"of them is dead (median of %d repetitions, min to max), and the wrappers' summed Pss.\n\n", sc_count, repeats
	printf "| tool | last dead after ms | min–max ms | ÷ setpriv | summed Pss kB | ÷ tini | target |\n"
	printf "|---|---:|---|---:|---:|---:|---|\n"
	n = split("pdeathsig supervise tini", order, " ")
	for (i = 1; i <= n; i++) {
		k = order[i]
		if (!(k in sc50) || sc_done[k] == 0) { printf "| %s | absent or failed | | | | | |\n", name[k]; continue }
		t = ""
		if (k == "supervise")
			t = sprintf("≤ 2 × setpriv → %s; Pss ≤ 0.5 × tini → %s",
				verdict(sc50[k] <= 2 * sc50["pdeathsig"] && sc_fail[k] == 0),
				verdict(scpss[k] <= 0.5 * scpss["tini"]))
		fail = sc_fail[k] > 0 ? sprintf(" (%d failed)", sc_fail[k]) : ""
		printf "| %s%s | %.0f | %.0f–%.0f | %s | %d | %s | %s |\n", name[k], fail, sc50[k], scmin[k], scmax[k],
			ratio(sc50[k], sc50["pdeathsig"]), scpss[k], ratio(scpss[k], scpss["tini"]), t
	}
	printf "\n## --tree: %d processes that left the group\n\n", tr_count
	printf "One COMMAND under `pidwarden --supervise 1` with %d children: all in its process group " \
		"(the group kill), or each in a session of its own under `--tree`, with the control group " \
		"and with the sweep (the cgroup2 file system read-only in the owner's mount namespace). " \
		"The time from the owner's exit until the last child is dead, median of %d interleaved " \
		"repetitions, min to max.\n\n", tr_count, tree_repeats
	printf "| kill | last dead after ms | min–max ms | ÷ group kill | target |\n"
	printf "|---|---:|---|---:|---|\n"
	tname["tree-group"] = "group kill, all in one group"
	tname["tree-cgroup"] = "--tree, control group (cgroup.kill)"
	tname["tree-sweep"] = "--tree, frozen sweep"
	n = split("tree-group tree-cgroup tree-sweep", order, " ")
	for (i = 1; i <= n; i++) {
		k = order[i]
		if (!(k in tr50) || tr_done[k] == 0) { printf "| %s | failed | | | |\n", tname[k]; continue }
		t = ""
		if (k == "tree-cgroup")
			t = sprintf("≤ 1.5 × group kill → %s", verdict(tr50[k] <= 1.5 * tr50["tree-group"] && tr_fail[k] == 0))
		if (k == "tree-sweep")
			t = sprintf("≤ 3 × group kill → %s", verdict(tr50[k] <= 3 * tr50["tree-group"] && tr_fail[k] == 0))
		fail = tr_fail[k] > 0 ? sprintf(" (%d failed)", tr_fail[k]) : ""
		printf "| %s%s | %.1f | %.1f–%.1f | %s | %s |\n", tname[k], fail, tr50[k], trmin[k], trmax[k],
			ratio(tr50[k], tr50["tree-group"]), t
	}

	printf "\n## The machine\n\n"
	printf "What start-up costs here, medians of 100 rounds: a page touched for the first time %.1f µs; " \
		"fork, _exit and wait of the benchmark's own small process %.0f µs, the same with vfork %.0f µs.\n",
		machine["page-fault"], machine["fork"], machine["vfork"]
	printf "\nTargets met: %d of %d.\n", met, targets
}
