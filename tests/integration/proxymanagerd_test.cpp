// The stand-in proxy manager and its command-line client on a private bus.

#include "bus.h"
#include "proxy_manager_service.h"

#include <cstring>
#include <filesystem>
#include <future>
#include <memory>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

namespace
{

using namespace proxy_manager_service;
using namespace test;
using Strings = std::vector<std::string>;

constexpr char SIGNALS[] = "type='signal',interface='com.halvo.ProxyManagerServiceInterface'";

constexpr char SCRIPT[] = R"(function FindProxyForURL(url, host) {
  switch (host) {
  case "forms": return " proxy  p1:80 ;;HTTP p2:81;SOCKS s:1;PROXY none;PROXY [::1]:3128;direct";
  case "nothing": alert("nothing"); return undefined;
  case "throws": throw "no " + url;
  case "endless": while (true) {}
  case "echo": return url == "http://echo:8080/a%27%5C?b" ? "PROXY same:1" : "PROXY other:1";
  default: return "PROXY " + host + ":80; DIRECT";
  }
})";

// Members of the service's signals that dbus-monitor has shown, with the arguments indented below each.
std::string signals_in(const std::string &shown)
{
    std::string signals;
    for (size_t at = shown.find(SERVICE_INTERFACE); (at = shown.find("member=", at)) < shown.size();) {
        at += strlen("member=");
        signals += shown.substr(at, shown.find("\nsignal", at) - at) + "\n";
    }
    return signals;
}

class ProxyManager : public testing::Test
{
protected:
    void serve() { service_ = std::make_unique<ProxyManagerService>(options_); }
    std::string log() // the service's thread writes it until the service has gone
    {
        service_.reset();
        return log_;
    }

    PrivateBus bus_;
    Folder folder_;
    std::string log_;
    Options options_{"", {}, "", "", std::chrono::minutes(1), [this](auto &line) { log_ += line + '\n'; },
                     {}};
    std::unique_ptr<ProxyManagerService> service_;
};

TEST_F(ProxyManager, KeepsToItsInterfaceAndTellsOfChangesInOrder)
{
    Program monitor({"dbus-monitor", "--system", SIGNALS});
    ASSERT_TRUE(monitor.wait_for("member=NameLost"));
    serve();
    Program wrong({"dbus-send", "--system", "--print-reply", "--dest=com.halvo.ProxyManagerService",
                   SERVICE_PATH, "com.halvo.ProxyManagerServiceInterface.getProxyurl", "int32:7"});
    EXPECT_EQ(wrong.end(), 1);
    EXPECT_NE(wrong.err().find("InvalidArgs"), std::string::npos);
    const std::tuple<const char *, Strings, const char *> turns[] = {
        {"checkServicestarted", {}, "(true,)"},
        {"getProxyconfig", {}, "(('off', '', '', 'n', '', ''),)"},
        {"getProxyurl", {"http://p/"}, "(['off'],)"},
        {"updateProxyconfig", {"Manual", "p:1", "", "true", "u", "x y"}, "(0,)"},
        {"getProxyurl", {"not even a URL"}, "(['manual', 'p:1'],)"},
        {"updateProxyconfig", {"", "", "", "false", "", ""}, "(1,)"},
        {"updateProxyconfig", {"manual", "p:65536", "", "false", "", ""}, "(2,)"},
        {"updateProxyconfig", {"pacurl", "", "http://user:x@h/a.pac", "false", "", ""}, "(3,)"},
        {"updateProxyconfig", {"off", "", "", "false", "u\r\n", ""}, "(4,)"},
        {"getProxyconfig", {}, "(('manual', 'p:1', '', 'y', 'u', 'x y'),)"},
        {"com.halvo.ProxyManagerServiceDebug.emitStateEvent", {"7"}, "()"},
    };
    for (const auto &[member, arguments, answer] : turns)
        EXPECT_EQ(ask(member, arguments), answer) << member;
    EXPECT_EQ(log().find("x y"), std::string::npos) << "the password is in the log";
    EXPECT_TRUE(monitor.wait_for("int32 0\n"));
    EXPECT_EQ(signals_in(monitor.out()),
              "notifyProxyConfigupdated\n   string \"off\"\n   string \"\"\n   string \"\"\n   string \"\"\n"
              "notifyClearcache\nProxyMgrStateEvent\n   int32 1\n"
              "notifyProxyConfigupdated\n   string \"manual\"\n   string \"p:1\"\n   string \"u\"\n"
              "   string \"x y\"\n"
              "notifyClearcache\nProxyMgrStateEvent\n   int32 7\nProxyMgrStateEvent\n   int32 0\n\n");
}

TEST_F(ProxyManager, AsksThePacScript)
{
    const std::pair<const char *, std::string> cases[] = {
        {"p:80/path", "'PROXY p:80', 'DIRECT'"},
        {"http://forms", "'PROXY p1:80', 'PROXY p2:81', 'PROXY [::1]:3128', 'DIRECT'"},
        {"http://user:secret@echo:8080/a'\\\\?b", "'PROXY same:1'"}, // gdbus wants backslashes doubled
        {"http://nothing/", "'DIRECT'"},
        {"http://user:secret@throws/", "'DIRECT'"},
        {"http://endless/", "'DIRECT'"},
    };
    options_.config = {"pacurl", "", folder_.write("a.pac", SCRIPT), false, "", ""};
    options_.script_limit = std::chrono::seconds(5);
    serve();
    for (const auto &[url, entries] : cases)
        EXPECT_EQ(ask("getProxyurl", {url}), "(['pacurl', " + entries + "],)") << url;
    ask("updateProxyconfig", {"pacurl", "", folder_.write("bad.pac", "{"), "false", "", ""});
    EXPECT_EQ(ask("getProxyurl", {"http://p/"}), "(['pacurl', 'DIRECT'],)");
    const std::string lines = log();
    for (const auto *reason : {"SOCKS s:1;", "no http://throws/", "endless: no answer in time", "bad.pac: "})
        EXPECT_NE(lines.find(reason), std::string::npos) << reason;
    EXPECT_EQ(lines.find("secret"), std::string::npos);
}

TEST_F(ProxyManager, ASlowScriptHoldsUpNobodyAndAChangeEndsIt)
{
    const std::string script = folder_.path("pipe"); // a script that never arrives
    ASSERT_EQ(mkfifo(script.c_str(), 0600), 0);
    options_.config = {"pacurl", "", script, false, "", ""};
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const Descriptor hears_the_end(ends[0]);
    Descriptor of_this_process(ends[1]);
    serve();
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < 18; i++) // more than are asked at once
        waiting.push_back(std::async(std::launch::async, [] { return ask("getProxyurl", {"http://p/"}); }));
    const Descriptor writing(open(script.c_str(), O_WRONLY | O_CLOEXEC)); // a script is being read now
    of_this_process = Descriptor();
    pollfd end{hears_the_end.get(), POLLIN, 0};
    EXPECT_EQ(poll(&end, 1, 5000), 1) << "the children of the scripts have a copy";
    EXPECT_EQ(ask("checkServicestarted"), "(true,)");
    EXPECT_EQ(ask("updateProxyconfig", {"manual", "p:1", "", "false", "", ""}), "(0,)");
    for (auto &answer : waiting)
        EXPECT_EQ(answer.get(), "(['manual', 'p:1'],)");
}

TEST_F(ProxyManager, KeepsItsConfigurationInAFileOfItsOwn)
{
    const std::string file = options_.state_file = folder_.path("state");
    umask(0);
    serve();
    const Strings stored{"manual", "p:2", "/a", "true", "u\xc3\xa9\"", "secret"};
    EXPECT_EQ(ask("updateProxyconfig", stored), "(0,)");
    service_.reset();
    serve();
    EXPECT_EQ(ask("getProxyconfig"), "(('manual', 'p:2', '/a', 'y', 'u\xc3\xa9\"', 'secret'),)");
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600));

    const std::string target = folder_.write("target", "precious");
    std::filesystem::create_symlink(target, file + ".new");
    EXPECT_EQ(ask("updateProxyconfig", {"off", "", "", "false", "", ""}), "(0,)");
    EXPECT_EQ(read_file(target), "precious");
    std::filesystem::create_directory(file + ".new"); // nothing can be written there
    EXPECT_EQ(ask("updateProxyconfig", stored), "(5,)");
    EXPECT_EQ(ask("getProxyurl", {"http://p/"}), "(['off'],)");

    for (const char *damaged : {"", "{\"password\": \"secret", R"({"mode": "off", "password": "secret"})"}) {
        folder_.write("state", damaged);
        Program program({PROXYMANAGERD, "--state-file", file});
        EXPECT_EQ(program.end(), 65) << damaged;
        EXPECT_EQ(program.err().find("secret"), std::string::npos) << program.err();
        EXPECT_EQ(read_file(file), damaged);
    }
}

TEST(ProxyManagerProgram, EndsWithAStatusThatTellsWhy)
{
    PrivateBus bus;
    const Folder folder;
    const std::string password = folder.write("password", "hidden word\n");
    const auto service = start_manager({"--manual", "p:1", "--user", "u", "--password-file", password});
    EXPECT_EQ(ask("getProxyconfig"), "(('manual', 'p:1', '', 'n', 'u', 'hidden word'),)");
    EXPECT_EQ(Program({PROXYMANAGERD}).end(), 69) << "the name has an owner";
    EXPECT_EQ(Program({PROXYMANAGERD, "--manual", "p"}).end(), 64);
    EXPECT_EQ(Program({PROXYMANAGERD, "--script-limit", "nan"}).end(), 64);
    EXPECT_EQ(Program({PROXYMANAGERD, "--user", "u", "--password-file", "/nowhere"}).end(), 64);
    EXPECT_EQ(service->end(SIGTERM), 0);
    EXPECT_EQ(service->err().find("hidden word"), std::string::npos);

    const auto orphan = start_manager({"--wpad"});
    EXPECT_EQ(ask("getProxyurl", {"http://p/"}), "(['wpad', 'DIRECT'],)");
    bus.kill();
    EXPECT_EQ(orphan->end(), 69);
}

TEST(ProxyManagerPolicy, LeavesChangesAndSignalsToRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const PrivateBus bus("<include>" POLICY_FILE "</include>");
    Program receiver({"setpriv", "--clear-groups", "--reuid", "65534", "dbus-monitor", "--system", SIGNALS});
    ASSERT_TRUE(receiver.wait_for_error("Falling back to eavesdropping"));
    const auto service = start_manager();
    const std::string nobody = "setpriv --clear-groups --reuid 65534 ";
    const std::string message = " /com/halvo/ProxyManagerService com.halvo.ProxyManagerServiceInterface.";
    const std::string call =
        "dbus-send --system --print-reply --dest=com.halvo.ProxyManagerService" + message;
    const std::string update =
        call + "updateProxyconfig string:off string: string: boolean:true string: string:";
    const std::string signal = "dbus-send --system" + message + "ProxyMgrStateEvent int32:";
    const auto succeeds = [](const std::string &command) {
        return Program({"sh", "-c", command}).end() == 0;
    };
    EXPECT_TRUE(succeeds(update));
    EXPECT_FALSE(succeeds(nobody + update));
    for (const char *member : {"getProxyconfig", "getProxyurl string:http://a/", "checkServicestarted"})
        EXPECT_TRUE(succeeds(nobody + call + member)) << member;
    EXPECT_TRUE(succeeds(nobody + signal + "3; " + signal + "4"));
    EXPECT_TRUE(receiver.wait_for("int32 4\n"));
    EXPECT_EQ(receiver.out().find("int32 3\n"), std::string::npos);
    EXPECT_EQ(service->end(SIGTERM), 0);
    EXPECT_FALSE(succeeds(nobody + PROXYMANAGERD));
}

// Shell commands with their status and output; $C is the program, and the word secret never shows.
TEST_F(ProxyManager, IsShownAndChangedFromTheShell)
{
    const std::string script = folder_.write("a.pac", SCRIPT);
    const std::tuple<std::string, int, const char *> commands[] = {
        {"$C status", 0, "running\n"},
        {"echo secret | $C set manual p:1 --user u --password-stdin", 0, ""},
        {"$C get", 0, "mode: manual\nproxy: p:1\nPAC URL: \noption flag: no\nuser name: u\npassword: set\n"},
        {"$C get --json | tr -d ' \\n'", 0,
         R"({"mode":"manual","proxyUrl":"p:1","pacUrl":null,"optionFlag":false,"userName":"u","passwordSet":true})"},
        {"$C url http://a/", 0, "http://a/: manual p:1 (user name u)\n"},
        {"$C set manual p:1 --user $(printf %02000d 0)", 4, "refused the configuration (result 4)"},
        {"$C set manual http:1 && $C get | sed -n 2p", 0, "proxy: http:1\n"},
        {"$C set pac file://" + script, 0, ""},
        {"$C url http://a/ https://b:1/c", 0,
         "http://a/: pacurl PROXY a:80; DIRECT\nhttps://b:1/c: pacurl PROXY b:80; DIRECT\n"},
        {"echo secret | $C set manual p:1 --password-stdin", 64, "--user"},
        {"$C set manual p:1 --user u --password w", 64, "not expected"},
        {"$C url http://a/ http://a:x/", 64, "not SCHEME://HOST"},
    };
    setenv("C", PROXYMANAGERCTL, 1);
    const auto expect = [](const std::string &command, int status, const char *shown) {
        Program shell({"sh", "-c", command});
        EXPECT_EQ(shell.end(), status) << command << ": " << shell.err();
        const std::string text = shell.out() + shell.err();
        EXPECT_TRUE(status == 0 ? text == shown : text.find(shown) != std::string::npos)
            << command << ": " << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << command << ": " << text;
    };
    serve();
    for (const auto &[command, status, shown] : commands)
        expect(command, status, shown);

    Program monitor({PROXYMANAGERCTL, "monitor"});
    ASSERT_TRUE(monitor.wait_for_error("waiting for events"));
    ask("com.halvo.ProxyManagerServiceDebug.emitStateEvent", {"7"});
    ASSERT_TRUE(monitor.wait_for("state 7\n"));
    ask("updateProxyconfig", {"manual", "p:1", "", "false", "", "secret"});
    ASSERT_TRUE(monitor.wait_for("configuration manual p:1\n")) << "the library absorbs the first change";
    ask("updateProxyconfig", {"wpad", "", "", "false", "", ""});
    ASSERT_TRUE(monitor.wait_for("configuration wpad\n"));
    EXPECT_EQ(monitor.end(SIGINT), 0);
    EXPECT_EQ(monitor.out(), "state 7\nconfiguration manual p:1\nconfiguration wpad\n");

    service_.reset();
    expect("$C status", 69, "not running\n");
    expect("$C set off", 69, "no proxy manager service");
}

} // namespace
