#!/usr/bin/env bash
# The stand-in proxy manager and its command-line client on a private bus. The word secret is in no log.
# usage: proxymanagerd_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# shellcheck source=tests/support/checks.sh
. "$(dirname "$0")/../support/checks.sh"
umask 0

name=com.halvo.ProxyManagerService
ask() { # ask MEMBER [ARGUMENT...]: the answer as gdbus writes it, or the error
    LC_ALL=C.UTF-8 ${as:-} gdbus call --system -d $name -o /com/halvo/ProxyManagerService -m "$name$1" "${@:2}" 2>&1
}
ctl() { "$build/proxymanagerctl" "$@"; }
watch() { # watch NAME WORD COMMAND...: runs it in the background until it writes the word, into $work/NAME
    "${@:3}" >"$work/$1" 2>&1 &
    pid_of[$1]=$!
    wait_until "$1" grep -q "$2" "$work/$1" || failed "$1" "$work/$1"
}

# Only root may change the configuration and send what looks like the service's signals.
nobody=() rules=
[ "$(id -u)" != 0 ] || nobody=(setpriv --clear-groups --reuid 65534) rules="<include>$source/data/$name.conf</include>"
chmod 755 "$work"
start_bus "$rules"
watch signals 'NameLost\|Falling back' "${nobody[@]}" dbus-monitor --system "type='signal',interface='${name}Interface'"
start_proxy_manager
[ -z "$rules" ] || check_rows <<'TABLE'
others read|(('off', '', '', 'n', '', ''),)(['off'],)|as=${nobody[*]}; ask Interface.getProxyconfig; ask Interface.getProxyurl http://a/
others do not change|1|as=${nobody[*]}; ask Interface.updateProxyconfig off '' '' false '' '' | grep -c AccessDenied
others are not heard||"${nobody[@]}" dbus-send --system /com/halvo/ProxyManagerService ${name}Interface.ProxyMgrStateEvent int32:3
others do not serve|69|status_of "${nobody[@]}" "$build/proxymanagerd"
TABLE
check_rows <<'TABLE'
manual|(0,)|ask Interface.updateProxyconfig Manual p:1 '' true u 'secret word'
no mode|(1,)|ask Interface.updateProxyconfig '' '' '' false '' ''
no port|(2,)|ask Interface.updateProxyconfig manual p:65536 '' false '' ''
user in a URL|(3,)|ask Interface.updateProxyconfig pacurl '' http://user:x@h/a.pac false '' ''
control characters|(4,)|ask Interface.updateProxyconfig off '' '' false $'u\r\n' ''
unchanged|(('manual', 'p:1', '', 'y', 'u', 'secret word'),)()|ask Interface.getProxyconfig; ask Debug.emitStateEvent 7
the name has an owner|69|status_of "$build/proxymanagerd"
TABLE
stop proxy-manager
wait_until signals grep -q 'int32 0' "$work/signals"
check "signals" 'notifyProxyConfigupdated "off" "" "" "" notifyClearcache ProxyMgrStateEvent 1 notifyProxyConfigupdated "manual" "p:1" "u" "secret word" notifyClearcache ProxyMgrStateEvent 7 ProxyMgrStateEvent 0 ' \
    "$(sed -n '/Interface; member=/,$p' "$work/signals" | sed 's/.*member=//; s/^ *[a-z0-9]* //' | tr '\n' ' ')"

# The command-line client, in each of its outputs.
{ printf '\xef\xbb\xbf' && cat; } >"$work/a.pac" <<'SCRIPT' # behind a byte-order mark
function FindProxyForURL(url, host) {
  if (host == "throws") { alert("thrown"); throw "no " + url; }
  for (var s = "x"; host == "greedy" && s.length < 1 << 28; s += s) {}
  while (host == "endless" || host == "greedy") {}
  return { forms: " proxy  p1:80 ;;HTTP p2:81;SOCKS s:1;Https t;PROXY none;PROXY a b;QUIC q:1;PROXY [::1]:3128;direct",
           echo: url == "http://echo:8080/a%27%5C?b" ? "PROXY same:1" : "PROXY other:1",
           a: "PROXY a:80; DIRECT" }[host];
}
SCRIPT
echo "secret word" >"$work/password"
start_proxy_manager --state-file "$work/state" --manual p:1 --user u --password-file "$work/password" --script-limit 5
check_rows <<'TABLE'
begins as told|(('manual', 'p:1', '', 'n', 'u', 'secret word'),)|ask Interface.getProxyconfig
set|mode: manualproxy: p:2PAC URL: option flag: nouser name: vpassword: set|ctl set manual p:2 --user v --password-stdin <<<secret; ctl get
JSON|{"mode":"manual","proxyUrl":"p:2","pacUrl":null,"optionFlag":false,"userName":"v","passwordSet":true}|ctl get --json | tr -d ' '
of the user's|http://a/: manual p:2 (user name v)|ctl url http://a/
refused|4 1|echo "$(status_of ctl set manual p:1 --user "$(printf %02000d 0)") $(grep -c 'refused the configuration (result 4)' "$work/err")"
wrong usage|64 64|echo "$(status_of ctl url http://a:x/) $(status_of "$build/proxymanagerd" --manual p)"
a script|http://a/: pacurl PROXY a:80; DIRECThttps://b:1/c: pacurl DIRECT|ctl set pac "file://$work/a.pac"; ctl url http://a/ https://b:1/c
forms|(['pacurl', 'PROXY p1:80', 'PROXY p2:81', 'SOCKS s:1', 'Https t', 'PROXY none:80', 'PROXY [::1]:3128', 'DIRECT'],)|ask Interface.getProxyurl http://forms
quotes|(['pacurl', 'PROXY same:1'],)|ask Interface.getProxyurl 'http://user:secret@echo:8080/a'"'\\\\?b"
thrown|(['pacurl', 'DIRECT'],)|ask Interface.getProxyurl http://user:secret@throws/
endless|(['pacurl', 'DIRECT'],)|ask Interface.getProxyurl http://endless/
greedy|(['pacurl', 'DIRECT'],)0|ask Interface.getProxyurl http://greedy/; grep -c "greedy: no answer in time" "$work/proxy-manager.log"
no script|(0,)(['pacurl', 'DIRECT'],)|echo "{" >"$work/bad.pac"; ask Interface.updateProxyconfig pacurl '' "$work/bad.pac" false '' ''; ask Interface.getProxyurl http://p/
reasons|4|grep -c -e 'PROXY a b;QUIC q:1;' -e 'no http://throws/' -e 'endless: no answer in time' -e 'bad.pac: ' "$work/proxy-manager.log"
a script that never comes|0|mkfifo "$work/pipe"; status_of ctl set pac "$work/pipe"
TABLE

# A slow script holds up nobody, and a change ends it. More wait than are asked at once.
(for _ in {1..18}; do ask Interface.getProxyurl http://p/ & done; wait) >"$work/asked" &
exec 9>"$work/pipe" # a script is being read now
check "meanwhile" "(true,) (0,)" \
    "$(ask Interface.checkServicestarted) $(ask Interface.updateProxyconfig manual p:1 '' false '' '')"
wait $!
check "all who waited" "18 (['manual', 'p:1'],)" "$(uniq -c "$work/asked" | sed 's/^ *//')"

# A caller whose questions have no end gets its share of the processes; when it has gone, they have, too.
flood() { # asks twenty times over one connection, and waits
    exec perl -MIO::Socket::UNIX -e 'sub call { my ($serial, $body, $all) = (shift, shift, "");
            $all = pack "a*x!8a*", $all, pack($$_[1] eq "g" ? "CCaxC/a*x" : "CCaxV/a*x", $$_[0], 1, @$_[1, 2]) for @_;
            pack "a4VVV/a*x!8a*", "l\1\0\1", length $body, $serial, $all, $body }
        sub to { [1, "o", "/" . $_[0] =~ tr|.|/|r], [6, "s", $_[0]], [2, "s", $_[1]], [3, "s", $_[2]] }
        syswrite my $bus = IO::Socket::UNIX->new($ARGV[1]), join "", "\0AUTH EXTERNAL ", unpack("H*", $<), "\r\nBEGIN\r\n",
            call(1, "", to(("org.freedesktop.DBus") x 2, "Hello")), map call($_, pack("V/a*x", "http://endless/"),
                to($ARGV[0], $ARGV[0] . "Interface", "getProxyurl"), [8, "g", "s"]), 2 .. 21;
        sleep 60' $name "$work/bus"
}
evaluations() { cat "/proc/${pid_of[proxy-manager]}/task/${pid_of[proxy-manager]}/children"; }
ask Interface.updateProxyconfig pacurl '' "$work/a.pac" false '' '' >"$work/out"
flood & pid_of[flood]=$!
wait_until flood eval "[ \"\$(evaluations | wc -w)\" = 4 ]"
check "others are answered" "(['pacurl', 'PROXY a:80', 'DIRECT'],)" "$(as="timeout 3" ask Interface.getProxyurl http://a/)"
stop flood || true
wait_until proxy-manager eval "[ -z \"\$(evaluations)\" ]"
check "dropped, not too late" 1 "$(grep -c endless: "$work/proxy-manager.log")"

# The state file is the service's own.
check "stored and not logged" "(0,) 0" \
    "$(ask Interface.updateProxyconfig manual p:2 /a true 'ué"' secret) $(grep -c secret "$work/proxy-manager.log")"
stop proxy-manager
start_proxy_manager --state-file "$work/state" --wpad
ln -s "$work/target" "$work/state.new"
check_rows <<'TABLE'
kept|(('manual', 'p:2', '/a', 'y', 'ué"', 'secret'),)|ask Interface.getProxyconfig
private|600|stat -c %a "$work/state"
a link is not followed|(0,)precious|echo precious >"$work/target"; ask Interface.updateProxyconfig wpad '' '' false '' ''; cat "$work/target"
unwritten|(5,)|mkdir "$work/state.new"; ask Interface.updateProxyconfig off '' '' false '' ''
unchanged|(['wpad', 'DIRECT'],)|rmdir "$work/state.new"; ask Interface.getProxyurl http://p/
TABLE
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
status=0 && wait "${pid_of[proxy-manager]}" || status=$?
wait "${pid_of[events]}" || status+=" $?"
check "a lost bus ends service and monitor" "69 69" "$status"
check "not running" 69 "$(status_of ctl set off)"
