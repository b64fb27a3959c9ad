#!/usr/bin/env bash
# The stand-in proxy manager and its command-line client on a private bus. The word secret is in no log.
# usage: proxymanagerd_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$1 build=$2
work=$(mktemp -d)
. "$source/scripts/service-functions"
. "$source/tests/support/checks.sh"
trap 'stop_all; rm -rf "$work"' EXIT
umask 0

name=com.halvo.ProxyManagerService
ask() { # ask MEMBER [ARGUMENT...]: the answer as gdbus writes it, or the error
    LC_ALL=C.UTF-8 gdbus call --system -d $name -o /com/halvo/ProxyManagerService -m "$name$1" "${@:2}" 2>&1
}
ctl() { "$build/proxymanagerctl" "$@"; }
check_rows() { # lines of WHAT|EXPECTED|COMMAND
    local what expected command
    while IFS='|' read -r what expected command; do
        check "$what" "$expected" "$(eval "$command" 2>&1 | tr -d '\n')"
    done
}
watch() { # watch NAME WORD COMMAND...: runs it in the background until it writes the word, into $work/NAME
    "${@:3}" >"$work/$1" 2>&1 &
    pid_of[$1]=$!
    wait_until "$1" grep -q "$2" "$work/$1" || failed "$1" "$work/$1"
}
refusals() {
    ask Interface.updateProxyconfig '' '' '' false '' ''
    ask Interface.updateProxyconfig manual p:65536 '' false '' ''
    ask Interface.updateProxyconfig pacurl '' http://user:x@h/a.pac false '' ''
    ask Interface.updateProxyconfig off '' '' false $'u\r\n' ''
}

start_bus
watch signals NameLost dbus-monitor --system "type='signal',interface='${name}Interface'"
start_proxy_manager
check_rows <<'TABLE'
started|(true,)|ask Interface.checkServicestarted
off|(('off', '', '', 'n', '', ''),)|ask Interface.getProxyconfig
wrong arguments|1|ask Interface.updateProxyconfig 1 2>&1 | grep -c -i invalid
manual|(0,)|ask Interface.updateProxyconfig Manual p:1 '' true u 'secret word'
refused|(1,)(2,)(3,)(4,)|refusals
unchanged|(('manual', 'p:1', '', 'y', 'u', 'secret word'),)|ask Interface.getProxyconfig
an event|()|ask Debug.emitStateEvent 7
the name has an owner|69|status_of "$build/proxymanagerd"
wrong proxy|64|status_of "$build/proxymanagerd" --manual p
TABLE
stop proxy-manager
wait_until signals grep -q 'int32 0' "$work/signals"
check "signals" 'notifyProxyConfigupdated "off" "" "" "" notifyClearcache ProxyMgrStateEvent 1 notifyProxyConfigupdated "manual" "p:1" "u" "secret word" notifyClearcache ProxyMgrStateEvent 7 ProxyMgrStateEvent 0 ' \
    "$(sed -n '/Interface; member=/,$p' "$work/signals" | sed 's/.*member=//; s/^ *[a-z0-9]* //' | tr '\n' ' ')"

# The command-line client, in each of its outputs.
state=$work/state
mkfifo "$work/pipe"
cat >"$work/a.pac" <<'SCRIPT'
function FindProxyForURL(url, host) {
  if (host == "throws") { alert("thrown"); throw "no " + url; }
  while (host == "endless") {}
  return { forms: " proxy  p1:80 ;;HTTP p2:81;SOCKS s:1;PROXY none;PROXY [::1]:3128;direct",
           echo: url == "http://echo:8080/a%27%5C?b" ? "PROXY same:1" : "PROXY other:1",
           a: "PROXY a:80; DIRECT" }[host];
}
SCRIPT
echo "{" >"$work/bad.pac"
echo "secret word" >"$work/password"
start_proxy_manager --state-file "$state" --manual p:1 --user u --password-file "$work/password" --script-limit 5
check_rows <<'TABLE'
begins as told|(('manual', 'p:1', '', 'n', 'u', 'secret word'),)|ask Interface.getProxyconfig
set||ctl set manual p:2 --user v --password-stdin <<<secret
get|mode: manualproxy: p:2PAC URL: option flag: nouser name: vpassword: set|ctl get
JSON|{"mode":"manual","proxyUrl":"p:2","pacUrl":null,"optionFlag":false,"userName":"v","passwordSet":true}|ctl get --json | tr -d ' '
of the user's|http://a/: manual p:2 (user name v)|ctl url http://a/
refused|4 1|echo "$(status_of ctl set manual p:1 --user "$(printf %02000d 0)") $(grep -c 'refused the configuration (result 4)' "$work/err")"
password without user|64|status_of ctl set manual p:1 --password-stdin
no port|64|status_of ctl url http://a/ http://a:x/
a script|http://a/: pacurl PROXY a:80; DIRECThttps://b:1/c: pacurl DIRECT|ctl set pac "file://$work/a.pac"; ctl url http://a/ https://b:1/c
forms|(['pacurl', 'PROXY p1:80', 'PROXY p2:81', 'PROXY [::1]:3128', 'DIRECT'],)|ask Interface.getProxyurl http://forms
quotes|(['pacurl', 'PROXY same:1'],)|ask Interface.getProxyurl 'http://user:secret@echo:8080/a'"'\\\\?b"
thrown|(['pacurl', 'DIRECT'],)|ask Interface.getProxyurl http://user:secret@throws/
endless|(['pacurl', 'DIRECT'],)|ask Interface.getProxyurl http://endless/
no script|(0,)(['pacurl', 'DIRECT'],)|ask Interface.updateProxyconfig pacurl '' "$work/bad.pac" false '' ''; ask Interface.getProxyurl http://p/
reasons|4|grep -c -e 'SOCKS s:1;' -e 'no http://throws/' -e 'endless: no answer in time' -e 'bad.pac: ' "$work/proxy-manager.log"
a script that never comes|0|status_of ctl set pac "$work/pipe"
TABLE

# A slow script holds up nobody, and a change ends it. More wait than are asked at once.
askers=()
for i in {1..18}; do
    ask Interface.getProxyurl http://p/ >"$work/asked-$i" &
    askers+=($!)
done
exec 9>"$work/pipe" # a script is being read now
check "answers meanwhile" "(true,)" "$(ask Interface.checkServicestarted)"
check "is changed meanwhile" "(0,)" "$(ask Interface.updateProxyconfig manual p:1 '' false '' '')"
wait "${askers[@]}"
check "all who waited" "18 (['manual', 'p:1'],)" "$(sort "$work"/asked-* | uniq -c | sed 's/^ *//')"

# The state file is the service's own.
check "stored" "(0,)" "$(ask Interface.updateProxyconfig manual p:2 /a true 'ué"' secret)"
check "no secret in the log" 0 "$(grep -c secret "$work/proxy-manager.log")"
stop proxy-manager
start_proxy_manager --state-file "$state" --wpad
echo precious >"$work/target"
ln -s "$work/target" "$state.new"
check_rows <<'TABLE'
kept|(('manual', 'p:2', '/a', 'y', 'ué"', 'secret'),)|ask Interface.getProxyconfig
private|600|stat -c %a "$state"
a link is not followed|(0,)precious|ask Interface.updateProxyconfig wpad '' '' false '' ''; cat "$work/target"
unwritten|(5,)|mkdir "$state.new"; ask Interface.updateProxyconfig off '' '' false '' ''
unchanged|(['wpad', 'DIRECT'],)|ask Interface.getProxyurl http://p/
TABLE
rmdir "$state.new"
for damaged in "" '{"password": "secret' '{"mode": "off", "password": "secret"}'; do
    printf %s "$damaged" >"$work/damaged"
    check "damaged: $damaged" "65 0 $damaged" \
        "$(status_of "$build/proxymanagerd" --state-file "$work/damaged") $(grep -c secret "$work/err") $(cat "$work/damaged")"
done

watch events "waiting for events" "$build/proxymanagerctl" monitor
ask Debug.emitStateEvent 7 >"$work/out"
wait_until events grep -q "state 7" "$work/events"
ctl set manual p:1
wait_until events grep -q "configuration manual p:1" "$work/events" # the library absorbs the first change
ctl set off
wait_until events grep -q "configuration off" "$work/events"
stop bus
status=0
wait "${pid_of[proxy-manager]}" || status=$?
check "a lost bus ends the service" 69 "$status"
check "not running" 69 "$(status_of ctl set off)"

# Only root may change the configuration and send what looks like the service's signals.
if [ "$(id -u)" = 0 ]; then
    chmod 755 "$work"
    nobody() { setpriv --clear-groups --reuid 65534 "$@"; }
    start_bus "<include>$source/data/$name.conf</include>"
    start_proxy_manager
    watch received "Falling back to eavesdropping" nobody dbus-monitor --system "interface='${name}Interface'"
    state_event() { dbus-send --system /com/halvo/ProxyManagerService ${name}Interface.ProxyMgrStateEvent "int32:$1"; }
    export -f ask state_event
    export name
    check_rows <<'TABLE'
root changes|(0,)|ask Interface.updateProxyconfig off '' '' false '' ''
others do not|1|nobody bash -c "ask Interface.updateProxyconfig off '' '' false '' ''" | grep -c AccessDenied
others read|(('off', '', '', 'n', '', ''),)(['off'],)|nobody bash -c "ask Interface.getProxyconfig; ask Interface.getProxyurl http://a/"
signals||nobody bash -c "state_event 3"; state_event 4
own service|69|status_of nobody "$build/proxymanagerd"
TABLE
    wait_until received grep -q 'int32 4' "$work/received"
    check "no forged signal" "" "$(grep 'int32 3' "$work/received" || true)"
fi
echo "$passed passed, 0 failed"
