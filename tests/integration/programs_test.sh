#!/usr/bin/env bash
# The built library and programs, used from outside. usage: programs_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# shellcheck source=tests/support/checks.sh
. "$(dirname "$0")/../support/checks.sh"
device=$build/examples/device # compiled into the example of a platform layer
trap 'stop_all; rm -rf "$work" "$device"' EXIT

post() {
    # shellcheck disable=SC2086
    ${LAUNCHER:-} "$build/atls-post" "$@"
}

# Exactly the documented symbols, each of them defined.
listed() { sed -n '/global:/,/local:/s/^ *\([A-Za-z0-9_]*\);$/\1/p' "$1" | sort; }
exported() { nm -D --defined-only "$1" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort; }
check "symbols of libatls.so" "$(listed "$source/libatls.map")" "$(exported "$build/libatls.so")"
check "symbols of the platform" "$(listed "$source/platform/platform.map")" \
    "$(exported "$build/libatls-platform.so" | grep -v atls_platform_time64)"
check "soname, and stays loaded for its thread" "[libatls.so.1] NODELETE" \
    "$(readelf -d "$build/libatls.so" | grep -o -e '[[]libatls.so.1[]]' -e NODELETE | xargs)"

# shellcheck disable=SC2016 # Markdown
check "the README shows the example" "" "$(sed -n '/^```c$/,/^```$/{/^```/d;p}' "$source/README.md" | diff - "$source/examples/post.c")"

# A device's own platform layer is used when it stands in the library path, its stime included. The right to set the
# clock is given up first, in case it is not.
check "replaced platform" "stime of the platform called: 1" "$(LD_LIBRARY_PATH=$build/tests/double \
    setpriv --bounding-set=-sys_time --inh-caps=-sys_time "$build/tests/platform-caller" 2>&1)"

"$source/scripts/make-identity" "$work"
export ATLS_PLATFORM_DIR=$work/device
start_service
url=$service_url/atls

head -c 300000 /dev/urandom >"$work/big"
check_rows <<'TABLE'
a message|0 hello |echo "$(status_of post "$url" hello) $(cat "$work/out" "$work/err") "
three answers||post -n 3 -o "$work/answer" "$url" "@$work/big"; cat "$work/big" "$work/big" "$work/big" | cmp - "$work/answer"
from the standard input|piped|echo -n piped | post "$url"
the header block|TrackingID: t-1|post -i --ip 127.0.0.1 --tracking-id t-1 "https://elsewhere.invalid:${service_url##*:}/" x | tr -d '\r' | grep Tr
the example|hallo|"$build/example-post" 127.0.0.1 "${service_url##*:}" /atls hallo 2>"$work/err"
the front end saw no message||grep -lr -e hello -e hallo -e piped "$work/seen"
the log|1|status_of post --log notice "$url" x >"$work/status"; grep -c '^atls-post: atls_connect: ATLS connection to 127.0.0.1 established' "$work/err"
a multiple of 16384 bytes|41|echo "$(status_of post "$service_url/" "@"<(head -c 16384 "$work/big"))$(grep -c 'exact multiple' "$work/err")"
the trace|1|post --trace "$url" x 2>&1 | grep -m 1 -c '< HTTP/1.1 200 OK'
TABLE

# The example of a device's own platform layer, complete and without anything of the stand-in's.
install -D -t "$device" "$work/device/truststore.pem"
cp "$work/device/device-cert.der" "$device/certificate.der"
openssl pkcs8 -topk8 -nocrypt -inform DER -in "$work/device/device-key.der" -outform DER -out "$device/key.pk8"
device_post() { ATLS_PLATFORM_DIR=/none LD_BIND_NOW=1 LD_LIBRARY_PATH=$build/examples post "$url" hello; }
check "another platform" "hello Throwaway device, User-Agent Halvo-Example/example-1.0" \
    "$(device_post) $(sed -n 's/.*, device certificate .CN=//p' "$work/service.log" | tail -n 1)"
cp "$work/service/device-ca.pem" "$device/truststore.pem"
check "it verifies the service" 3 "$(status_of device_post)"
cp "$work/device/truststore.pem" "$device"
head -c 4096 /dev/zero >>"$device/key.pk8"
check "it truncates no key" 2 "$(status_of device_post)"

# shellcheck disable=SC2119
start_bus
start_proxy proxy && echo "function FindProxyForURL() { return 'PROXY 127.0.0.1:1; PROXY 127.0.0.1:$port'; }" >"$work/pac"
start_proxy_manager --pac "$work/pac"
check "the explanation" "x
  proxies offered PROXY 127.0.0.1:1; PROXY 127.0.0.1:$port
  passed over     127.0.0.1:1: TEXT (libcurl's result 7), after TIME
  carried by      127.0.0.1:$port, connected to 127.0.0.1 port $port
  inner session   TLSv1.3, TLS_AES_256_GCM_SHA384
  status          200
  cookies kept    atls-session
  tracking id     none" \
    "$(status_of post --explain "$url" x >"$work/status"; cat "$work/out"; echo
        sed -n '/^  proxies/,/^  tracking/{s/[0-9.]* s$/TIME/;s/: [A-Z].* (lib/: TEXT (lib/;p}' "$work/err")"
check "nothing but the explanation" "" "$(grep -v -e '^  ' -e "^atls-post: $url" "$work/err" || true)"
check "no words of a peer in the explanation" "" \
    "$(status_of post --explain --log debug -n 2 "$url" "x connect with http proxy:evil" >"$work/status"; grep '^  .*evil' "$work/err" || true)"
for missing in service bus; do
    if [ $missing = service ]; then stop proxy-manager; else stop bus; fi
    check "no $missing" "0 x  proxies offered none: the proxy manager cannot be reached" \
        "$(status_of post --explain "$url" x) $(cat "$work/out"; grep offered "$work/err")"
done
check "explained failure" "3   carried by      nothing" "$(status_of post --explain https://127.0.0.1:1/ x) $(grep carried "$work/err")"

# Wrong usage: status 64 and one line; the library's own results otherwise.
refused() { echo "$(status_of post "$@") $(wc -l <"$work/err")"; }
check_rows <<'TABLE'
not HTTPS|64 1|refused http://127.0.0.1/ x
no port|64 1|refused https://host:80x/ x
no file|64 1|refused "$url" @/no/such/file
a header of its own|64 1|refused --tracking-id $'a\r\nb' "$url" x
no folder|64 1|refused -o /no/such/file "$url" x
no such ports|64 164 1|refused https://127.0.0.1:0/ x; refused https://127.0.0.1:99999/ x
no credentials in messages|2|{ post https://me:secret@host/ x; post https://me:secret/@host/ x; } 2>&1 | grep -v -c secret
not there|3 1|refused https://127.0.0.1:1/ x
a failed post keeps the file|2 kept|echo kept >"$work/kept"; ATLS_PLATFORM_DIR=/none status_of post -o "$work/kept" "$url" x | tr '\n' ' '; cat "$work/kept"
an unwritten answer|74|status_of post -o /dev/full "$url" x
a port in use|69 1|echo "$(status_of "$build/atls-server" $(service_certificates) --port "${service_url##*:}") $(grep -c 'Address already in use' "$work/err")"
another key|69 1|echo "$(status_of "$build/atls-server" $(service_certificates | sed s/service-key/front-key/)) $(grep -c 'front-key.pem: key values mismatch' "$work/err")"
TABLE
stop service || check "the service ends" 0 $?

# A session goes on only behind a whole answer that was encrypted. New keys behind it are no data.
connections() { # runs a command; prints its status, its output's bytes and how often the service was connected to
    : >"$work/service.log"
    echo "$(status_of "$@") $(wc -c <"$work/out") $(grep -c established "$work/service.log")"
}
run_front() { # run_front PORT: a real one with HTTP/2, which takes the mark from the answers of one folder
    printf '%s\n' "user root; daemon off; pid $work/pid; error_log $work/front-error; events {}" "http { access_log off;" \
        "$(for kind in client_body proxy fastcgi uwsgi scgi; do echo "${kind}_temp_path $work/front-$kind;"; done)" \
        "client_max_body_size 8m; server { listen 127.0.0.1:$1 ssl http2; ssl_certificate $work/service/front-cert.pem;" \
        "ssl_certificate_key $work/service/front-key.pem;" \
        "location / { proxy_pass $service_url; } location /unmarked {" \
        "proxy_pass $service_url; proxy_hide_header Content-Type; } location /small {" \
        "proxy_pass $service_url; client_max_body_size 4k; } location /lowered {" \
        "proxy_pass $service_url; proxy_hide_header Content-Type; add_header content-type application/octet-stream; } } }" \
        >"$work/front.conf"
    exec /usr/sbin/nginx -c "$work/front.conf"
}
start_service --max-fragment 512 --key-updates
start_on_free_port front run_front PORT
front=https://127.0.0.1:$port
check "whole answers" "0 1022 1" "$(connections post -n 2 "$service_url/" "@"<(head -c 511 "$work/big"))"
check "answers in short records" "4 0 2 2" \
    "$(connections post -n 2 "$service_url/" "@"<(head -c 600 "$work/big")) $(grep -c 'several short TLS records' "$work/err")"
check "over HTTP/2" "x Server: nginx" "$(post -i "$front/" x | tr -d '\r' | sed -n 's/^\(Server: nginx\).*/\1/p; $p' | sort -r | xargs)"
check "unmarked answers" "0 2" "$(connections post --explain -n 2 "$front/unmarked" x | cut -d ' ' -f 1,3)"
check "told" 1 "$(grep -c '^  connected anew  1 time,' "$work/err")"

# For scripts: a status for each, and a file is touched by a good answer only.
kept() { echo "$(status_of post -o "$work/kept" "$@")$(wc -l <"$work/err") $(cat "$work/kept")"; }
halted() { kill -STOP "${pid_of[service]}"; "$@"; kill -CONT "${pid_of[service]}"; }
check_rows <<'TABLE'
not protected|761 kept|kept --require-protected "$front/unmarked" x
an error status|221 kept|kept --fail "$front/small" "@$work/big"
too late|281 kept|halted kept --max-time 0.3 "$service_url/" x
too late for a new file|28|halted status_of post -o "$work/new" --max-time 0.3 "$service_url/" x; ls "$work/new" 2>/dev/null
JSON of what|64|status_of post --json "$front" x
TABLE

# Broken worlds: --check names each by its status, its step and a word on it.
identity_with() { # identity_with NAME FILE: that of the device, but for one file; the folder's name goes to the output
    rm -rf "$work/other" && cp -r "$work/device" "$work/other" && cp "$2" "$work/other/$1" && echo "$work/other"
}
found() { # found WORD URL...
    local status
    status=$(status_of post --check --json --warn-days 1 "${@:2}")
    echo "$status $(sed -n 's/.*"first_wrong": "*\([^",]*\).*/\1/p' "$work/out")$(grep -A 3 '"wrong"' "$work/out" | grep -m 1 -o -e "$1" | sed 's/^/: /')"
}
run_strict() { # run_strict PORT: a proxy that forbids the ports of HTTPS here
    { sed "s/^Port .*/Port $1/" "$work/proxy.conf"; echo "ConnectPort 1"; } >"$work/strict.conf"
    exec tinyproxy -d -c "$work/strict.conf"
}
run_past() { # run_past PORT: a front end whose clock is wrong
    local answer='HTTP/1.1 404 x\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n'
    mkfifo "$work/answers" || true
    # shellcheck disable=SC2059
    exec openssl s_server -quiet -accept "$1" -cert "$work/service/front-cert.pem" -key "$work/service/front-key.pem" \
        <>"$work/answers" > >(while read -r line; do [ "$line" != $'\r' ] || printf "$answer"; done >"$work/answers")
}
openssl req -new -key "$work/ca/unit-key.pem" -subj /CN=old 2>"$work/err" | openssl x509 -req -CA "$work/ca/device-cert.pem" \
    -CAkey "$work/ca/device-key.pem" -days 0 -outform DER -out "$work/old.der" 2>"$work/err"
openssl rsa -in "$work/service/service-key.pem" -outform DER -out "$work/key.der" 2>"$work/err"
# shellcheck disable=SC2034 # used in the table
start_on_free_port past run_past PORT && past=https://127.0.0.1:$port
start_proxy asking me secret && asking=$port
start_on_free_port strict run_strict PORT
echo "function FindProxyForURL(url) { return /dead/.test(url) ? 'PROXY 127.0.0.1:1' : /asking/.test(url) ? 'PROXY 127.0.0.1:$asking'
    : /strict/.test(url) ? 'PROXY 127.0.0.1:$port' : 'DIRECT'; }" >"$work/pac"
# shellcheck disable=SC2119
start_bus
start_proxy_manager --pac "$work/pac"
check_rows <<'TABLE'
no identity|10 identity: no device key|ATLS_PLATFORM_DIR=/none found 'no device key' "$front"
wrong key|11 certificate: not belong together|ATLS_PLATFORM_DIR=$(identity_with device-key.der "$work/key.der") found 'not belong together' "$front"
expired|11 certificate: expired on|ATLS_PLATFORM_DIR=$(identity_with device-cert.der "$work/old.der") found 'expired on' "$front"
no bus|13 proxy manager: unix:path=/none|DBUS_SYSTEM_BUS_ADDRESS=unix:path=/none found 'unix:path=/none' "$front"
dead proxy|14 proxies: Failed to connect|found 'Failed to connect' "$front/dead"
407|14 proxies: status 407, it demands Basic|found 'status 407, it demands Basic' "$front/asking"
403|14 proxies: status 403|found 'status 403' "$front/strict"
silent service|15 connection: --max-time|halted found --max-time --max-time "${LAUNCHER:+2}2" "$service_url/"
wrong clock|16 clock: ahead of the Date header|found 'ahead of the Date header' "$past"
lowered header names|17 front end: content-type|found content-type "$front/lowered"
untrusted service|18 handshake: local issuer|ATLS_PLATFORM_DIR=$(identity_with truststore.pem "$work/service/device-ca.pem") found 'local issuer' "$front"
short records|20 long answer: short TLS records|found 'short TLS records' "$front"
all is well|0 null|found . "$front" x
the reason as JSON|3 status 407, it demands Basic|echo "$(status_of post --explain=json "$front/asking" x) $(grep -m 1 -o 'status 407.*Basic' "$work/err")"
TABLE
stop_all

# The examples of front ends, before two services.
front_end() { # front_end PROGRAM PORT
    sed "s|/etc/atls|$work/service|; s/8443/$2/; s/:8001/:$other/; s/:8002/:${service_url##*:}/" "$source/examples/front-ends/$1".* >"$work/front"
    case $1 in
        nginx)
            echo "user root; daemon off; pid $work/pid; error_log $work/log; events {} http { access_log off; include $work/front;" \
                "$(printf '%s_temp_path . ; ' client_body proxy fastcgi uwsgi scgi) }" >"$work/main"
            exec /usr/sbin/nginx -p "$work" -c "$work/main" ;;
        haproxy) exec /usr/sbin/haproxy -f "$work/front" ;;
        apache2)
            printf '%s\n' "ServerName localhost" "PidFile $work/pid" "ErrorLog $work/log" "DefaultRuntimeDir $work" >"$work/main"
            printf 'LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so\n' {mpm_event,authz_core,ssl,proxy,proxy_http}{,} \
                {proxy_balancer,lbmethod_byrequests,slotmem_shm,headers}{,} | cat - "$work/front" >>"$work/main"
            exec /usr/sbin/apache2 -X -f "$work/main" ;;
    esac
}
start_service --plain
pid_of[other]=${pid_of[service]} other=${service_url##*:}
start_service --plain
cat "$work"/service/front-{cert,key}.pem >"$work/service/front.pem"
for server in nginx haproxy apache2; do
    [ -x "/usr/sbin/$server" ] || { echo "$server is not installed: not tried"; continue; }
    start_on_free_port front front_end "$server" PORT
    check "over $server" "0 10 1" "$(connections post -n 2 "https://127.0.0.1:$port/atls" hello)"
    stop front || true
done
stop_all
# Where nothing can be mounted, other tests have their folders in the same /tmp.
check "nothing but the flights is left in /tmp" "" \
    "$(find /tmp -mindepth 1 -maxdepth 1 -newer "$work/device/device-cert.der" ! -path "$work" ! -name 'atls-test-*' \
        ! -name 'tmp.*' ! -name 'atls_handshake_data_*_[0-9]*')"
check "no key can be read by others" "" "$(find "$work" -name '*key*' -perm /077)"
