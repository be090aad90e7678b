#!/bin/sh
# log.count and log over a 200 MB access log through the log_check driver,
# beside a C line reader with the same PCRE calls (ref_regmatch_ref -c) and
# grep -c -E; prints lines analysed per second and the ratios.
#
#   bench/logs.sh [build dir, configured with -DTVK_BENCH=ON and the tests]
set -eu

build=${1:-build-bench}
driver=$build/tests/log_check
ref=$build/bench/ref_regmatch_ref
for f in "$driver" "$ref"; do
	[ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/access.log
pattern='status=[45][0-9][0-9]$'

# about 100 bytes a line; one line in 100 has a 4xx or 5xx status
python3 - "$log" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(2_330_000):
        status = 503 if i % 100 == 99 else 200
        f.write("10.0.%d.%d - - [26/Dec/2026:10:00:00 +0000] \"GET /app/item/%08d HTTP/1.1\" status=%d\n"
                % (i // 256 % 256, i % 256, i, status))
PY
lines=$(wc -l < "$log")
matching=$(grep -c -E "$pattern" "$log")
echo "== $(du -h "$log" | cut -f1), $lines lines, $matching matching"

# best of three CPU times (user and system) of a command, in seconds: on a
# loaded machine they vary far less than wall-clock times
best_of_3() {
	python3 - "$@" <<'PY'
import resource, subprocess, sys
best = None
for _ in range(3):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    # through a pipe: grep stops at the first match when its output is /dev/null
    subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    best = t if best is None else min(best, t)
print("%.3f" % best)
PY
}

# one check whose limits take the whole file: refresh x lines per second
refresh=$((lines / 10000 + 1))
check() {
	printf 'check\nquit\n' | "$driver" -l "$work/driver.log" -m 1000 -k "$1" -r "$refresh"
}
# the same as a program, for the timing
printf '#!/bin/sh\nprintf "check\\nquit\\n" | "%s" -l "%s" -m 1000 -k "$1" -r "%s"\n' \
	"$driver" "$work/driver.log" "$refresh" > "$work/check"
chmod +x "$work/check"

count_key="log.count[$log,\"$pattern\",,10000]"
check "$count_key" > "$work/out"
grep -q "\"value\":\"$matching\"" "$work/out" || { echo "log.count gave: $(head -c 300 "$work/out")" >&2; exit 1; }
[ "$("$ref" -c "$log" "$pattern")" = "$matching" ]

a=$(best_of_3 "$work/check" "$count_key")
c=$(best_of_3 "$ref" -c "$log" "$pattern")
g=$(best_of_3 grep -c -E "$pattern" "$log")

# log sends the 1 in 100 matching lines: the same refresh lets it send them
# all, and analyse ten times as many lines
log_key="log[$log,\"$pattern\",,1000]"
check "$log_key" > "$work/out"
[ "$(grep -c '"value"' "$work/out")" = "$matching" ]
l=$(best_of_3 "$work/check" "$log_key")

rate() { echo "$lines / $1" | bc -l | xargs printf '%.0f'; }
echo "log.count driver: $a s ($(rate "$a") lines/s)"
echo "C reader:         $c s ($(rate "$c") lines/s)"
echo "grep -c -E:       $g s ($(rate "$g") lines/s)"
echo "log driver:       $l s ($(rate "$l") lines/s, $matching values)"
printf 'log.count / C reader: %.2f (goal: at most 1.5)\n' "$(echo "$a / $c" | bc -l)"
printf 'log / C reader:       %.2f\n' "$(echo "$l / $c" | bc -l)"
