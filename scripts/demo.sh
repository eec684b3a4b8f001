#!/usr/bin/env bash
# A local demo of the whole road on one machine: a trial edge, a sample TLS lab (nginx, HTTP/2),
# a sample TCP service (redis) and the agent, all on loopback. Prints curl commands that work
# when pasted into another terminal. Ctrl-C stops everything this script started.
#
# Usage: scripts/demo.sh BUILD_DIR   (the agent runs in the foreground)
set -euo pipefail

build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
agent_bin=$build/src/app/kw-agent
edge_bin=$build/tools/trial-edge/kw-trial-edge
demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo"/{edge,state,lab,redis}

edge_port=18443 public_port=18080 tcp_port=16380 lab_port=19443 redis_port=16379

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# The lab: a test CA and a certificate for the demo names, nginx with HTTP/2.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 \
  -subj "/CN=kw demo lab CA" -keyout "$demo/lab/ca.key" -out "$demo/lab/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=app.demo.test" \
  -keyout "$demo/lab/lab.key" -out "$demo/lab/lab.csr" 2>/dev/null
printf 'subjectAltName=DNS:app.demo.test,DNS:*.demo.test\n' > "$demo/lab/ext.cnf"
openssl x509 -req -in "$demo/lab/lab.csr" -CA "$demo/lab/ca.pem" -CAkey "$demo/lab/ca.key" \
  -CAcreateserial -days 7 -extfile "$demo/lab/ext.cnf" -out "$demo/lab/lab.pem" 2>/dev/null
cat > "$demo/lab/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $demo/lab/nginx.pid;
error_log $demo/lab/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $demo/lab/body;
  proxy_temp_path $demo/lab/proxy;
  fastcgi_temp_path $demo/lab/fastcgi;
  uwsgi_temp_path $demo/lab/uwsgi;
  scgi_temp_path $demo/lab/scgi;
  server {
    listen 127.0.0.1:$lab_port ssl http2;
    ssl_certificate $demo/lab/lab.pem;
    ssl_certificate_key $demo/lab/lab.key;
    default_type text/plain;
    location / { return 200 "hello from the lab: \$host via \$server_protocol\n"; }
  }
}
CONF
/usr/sbin/nginx -p "$demo/lab" -c "$demo/lab/nginx.conf" -e "$demo/lab/error.log" &
pids+=($!)

# The TCP service.
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$demo/redis" --daemonize no >"$demo/redis/redis.log" 2>&1 &
pids+=($!)

# The trial edge with one join token.
"$edge_bin" serve --listen 127.0.0.1:$edge_port --public 127.0.0.1:$public_port \
  --tcp 127.0.0.1:$tcp_port=redis:6379 --state "$demo/edge" --name edge.test \
  --token demo-token >"$demo/edge.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -f "$demo/edge/ca.pem" ] && break; sleep 0.1; done

cat <<TXT
== kw-agent demo ==
trial edge: TLS 127.0.0.1:$edge_port, viewers http://127.0.0.1:$public_port, log $demo/edge.log
lab: nginx https://127.0.0.1:$lab_port (app.demo.test, *.demo.test); TCP service: redis 127.0.0.1:$redis_port

In another terminal:
  # a fixed web name, reverse-proxied to the lab over TLS (HTTP/2)
  curl -s -H 'Host: app.demo.test' http://127.0.0.1:$public_port/
  # a wildcard name: refused until the console turns it on
  curl -s -H 'Host: dev.demo.test' http://127.0.0.1:$public_port/
  $root/$edge_bin console --public 127.0.0.1:$public_port dev.demo.test
  curl -s -H 'Host: dev.demo.test' http://127.0.0.1:$public_port/
  # the TCP service through CONNECT (redis PING)
  printf 'PING\r\n' | curl -s --max-time 2 telnet://127.0.0.1:$tcp_port
  # a name that is not shared: 421
  curl -s -H 'Host: nope.example.org' http://127.0.0.1:$public_port/
Ctrl-C here stops the agent and everything the demo started.

TXT

# The agent: trusts the edge's throwaway CA for the edge link and the lab's CA as system roots.
env -i PATH="$PATH" \
  KW_ALLOW="app.demo.test,*.demo.test" KW_UPSTREAM="127.0.0.1:$lab_port" \
  KW_ALLOW_TCP="redis:6379=127.0.0.1:$redis_port" \
  KW_EDGE=edge.test KW_EDGE_IP=127.0.0.1:$edge_port KW_STATE="$demo/state" \
  KW_JOIN=demo-token KW_CA_FILE="$demo/edge/ca.pem" SSL_CERT_FILE="$demo/lab/ca.pem" \
  "$agent_bin" &
agent_pid=$!
pids+=($agent_pid)
wait "$agent_pid"
