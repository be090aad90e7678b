#!/usr/bin/env bash
# The file and directory items against reference programs, in one run on one
# machine: every pair is timed through `tarvik_agentd -t` (Timeout=30) and
# beside its reference, best of 3, and both times and their ratio are
# printed.
#
#   bench/files.sh [build-dir] [work-dir]
#
# build-dir holds bin/tarvik_agentd and bench/ref_* (default build-bench);
# work-dir receives the fixtures, about 1.2 GB (default a new directory in
# /tmp, removed at the end).
set -euo pipefail

build=${1:-build-bench}
agentd=$build/bin/tarvik_agentd
work=${2:-$(mktemp -d /tmp/tvk_bench_files.XXXXXX)}
[ -n "${2:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

for f in "$agentd" "$build/bench/ref_regmatch_ref" "$build/bench/ref_cksum_ref"; do
	[ -x "$f" ] || { echo "missing $f: build with -DTVK_BENCH=ON" >&2; exit 1; }
done

conf=$work/agent.conf
printf 'AllowRoot=1\nTimeout=30\nHostname=bench\n' >"$conf"

# nanoseconds of the fastest of three runs of the command (output discarded)
best_of_3() {
	local best=0 start end
	for _ in 1 2 3; do
		start=$(date +%s%N)
		"$@" >/dev/null
		end=$(date +%s%N)
		if [ "$best" -eq 0 ] || [ $((end - start)) -lt "$best" ]; then
			best=$((end - start))
		fi
	done
	echo "$best"
}

# the agent's value of a key, which must be one
agent_value() {
	local out
	out=$("$agentd" -c "$conf" -t "$1")
	case "$out" in
	*"[m|"*) echo "agent failed: $out" >&2; exit 1 ;;
	esac
	echo "$out" | sed -E 's/.*\[[a-z]\|(.*)\]$/\1/'
}

report() {
	local name=$1 agent_ns=$2 ref_name=$3 ref_ns=$4
	awk -v n="$name" -v a="$agent_ns" -v r="$ref_name" -v b="$ref_ns" 'BEGIN {
		printf "%-28s agent %8.3f s   %-24s %8.3f s   ratio %.2f\n", n, a / 1e9, r, b / 1e9, a / b }'
}

echo "== fixtures in $work"
log=$work/big.log
if [ ! -s "$log" ]; then
	# 100 MB of access-log lines with status 200; only the last one matches
	awk 'BEGIN { for (i = 0; i < 1075000; i++)
		printf "2026-12-26T10:%02d:%02d 10.0.%d.%d GET /shop/item/%d?ref=%d HTTP/1.1 bytes=%d status=200\n",
			(i / 60) % 60, i % 60, i % 250, (i * 7) % 250, i, i * 13, 1000 + i % 9000
		print "2026-12-26T11:00:00 10.0.0.1 GET /shop/cart HTTP/1.1 bytes=512 status=503" }' >"$log"
fi
fs=$work/fs
tree=$fs/tree
if [ ! -d "$fs" ]; then
	# 100,000 entries: 100 directories of 999 files each and 100 top files
	mkdir -p "$tree"
	(cd "$tree" && for d in $(seq -w 0 99); do
		mkdir "d$d" && (cd "d$d" && seq -f "f%04g" 1 999 | xargs touch)
	done && seq -f "top%04g" 1 100 | xargs touch)
	# beside it 20,000 files of a few bytes, each linked again in a second directory
	mkdir -p "$fs/links/a"
	(cd "$fs/links/a" && for i in $(seq 1 20000); do echo "$i" >"h$i"; done)
	cp -al "$fs/links/a" "$fs/links/b"
fi
big=$work/big.bin
[ -s "$big" ] || head -c 1073741824 /dev/urandom >"$big"
cat "$log" "$big" >/dev/null

pattern='status=[45][0-9][0-9]$'

echo "== vfs.file.regmatch on $(du -h "$log" | cut -f1) of lines"
[ "$(agent_value "vfs.file.regmatch[$log,\"$pattern\"]")" = 1 ]
[ "$("$build/bench/ref_regmatch_ref" "$log" "$pattern")" = 1 ]
a=$(best_of_3 "$agentd" -c "$conf" -t "vfs.file.regmatch[$log,\"$pattern\"]")
r=$(best_of_3 "$build/bench/ref_regmatch_ref" "$log" "$pattern")
report "vfs.file.regmatch" "$a" "C line reader + PCRE" "$r"
g=$(best_of_3 grep -c -E "$pattern" "$log")
report "vfs.file.regmatch" "$a" "grep -c -E (information)" "$g"

echo "== vfs.dir.count and vfs.dir.size"
want=$(find "$tree" -mindepth 1 -newermt @0 | wc -l)
[ "$(agent_value "vfs.dir.count[$tree]")" = "$want" ]
a=$(best_of_3 "$agentd" -c "$conf" -t "vfs.dir.count[$tree]")
r=$(best_of_3 sh -c 'find "$1" -mindepth 1 -newermt @0 | wc -l' find "$tree")
report "vfs.dir.count ($want)" "$a" "find -newermt | wc -l" "$r"
[ "$(agent_value "vfs.dir.size[$fs]")" = "$(du -sb "$fs" | cut -f1)" ]
a=$(best_of_3 "$agentd" -c "$conf" -t "vfs.dir.size[$fs]")
r=$(best_of_3 du -sb "$fs")
report "vfs.dir.size (+links)" "$a" "du -sb" "$r"

echo "== vfs.file.md5sum and vfs.file.cksum of 1 GiB"
[ "$(agent_value "vfs.file.md5sum[$big]")" = "$(md5sum "$big" | cut -d' ' -f1)" ]
a=$(best_of_3 "$agentd" -c "$conf" -t "vfs.file.md5sum[$big]")
r=$(best_of_3 md5sum "$big")
report "vfs.file.md5sum" "$a" "md5sum" "$r"
[ "$(agent_value "vfs.file.cksum[$big]")" = "$("$build/bench/ref_cksum_ref" "$big")" ]
a=$(best_of_3 "$agentd" -c "$conf" -t "vfs.file.cksum[$big]")
r=$(best_of_3 "$build/bench/ref_cksum_ref" "$big")
report "vfs.file.cksum" "$a" "C table loop" "$r"
c=$(best_of_3 cksum "$big")
report "vfs.file.cksum" "$a" "cksum (information)" "$c"
