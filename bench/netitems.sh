#!/usr/bin/env bash
# bench_netitems against real servers: unbound with a local zone and
# nginx-light with a 100 KiB page, both on 127.0.0.1 inside a private network
# and mount namespace whose resolver file names 127.0.0.1, so no query leaves
# the namespace; the bench program runs there too and both servers are
# stopped at the end.
#
#   bench/netitems.sh [build-dir] [benchmark options]
#
# build-dir holds bench/bench_netitems (default build-bench).
set -euo pipefail

if [ -z "${TVK_NETITEMS_NS:-}" ]; then
	exec env TVK_NETITEMS_NS=1 unshare -m -n -- "$0" "$@"
fi

build=${1:-build-bench}
[ $# -gt 0 ] && shift
bench=$build/bench/bench_netitems
[ -x "$bench" ] || { echo "missing $bench: build with -DTVK_BENCH=ON" >&2; exit 1; }

work=$(mktemp -d /tmp/tvk_bench_net.XXXXXX)
pids=()
cleanup() {
	for pid in "${pids[@]}"; do
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	done
	rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
# nginx's workers drop to an unprivileged user and must read the page
chmod 755 "$work"

ip link set lo up
echo "nameserver 127.0.0.1" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

# waits up to 20 s for a command to succeed
wait_for() {
	local what=$1
	shift
	for _ in $(seq 200); do
		"$@" >/dev/null 2>&1 && return 0
		sleep 0.1
	done
	echo "$what does not answer" >&2
	exit 1
}

cat >"$work/unbound.conf" <<EOF
server:
  interface: 127.0.0.1
  port: 53
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  num-threads: 1
  local-zone: "bench.test." static
  local-data: "bench.test. 300 IN A 192.0.2.10"
remote-control:
  control-enable: no
EOF
unbound -d -c "$work/unbound.conf" </dev/null &
pids+=($!)
wait_for unbound dig @127.0.0.1 +time=1 +tries=1 bench.test A

# any port: nothing else listens in this namespace
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/tmp"
head -c 76800 /dev/urandom | base64 -w 76 | head -c 102400 >"$work/www/page.html"
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" </dev/null &
pids+=($!)
wait_for nginx python3 -c "import urllib.request as u; u.urlopen('http://127.0.0.1:$port/page.html', timeout=1).read()"

echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg)"
TVK_BENCH_DNS_SERVER=127.0.0.1 TVK_BENCH_DNS_NAME=bench.test TVK_BENCH_WEB_PORT=$port \
	TVK_BENCH_WEB_PATH=/page.html "$bench" "$@"
echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg)"
