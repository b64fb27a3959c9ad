// The stand-in proxy manager on a private bus: what it answers and sends, what it keeps, and how it ends.

#include "bus.h"
#include "proxy_manager_service.h"

#include <filesystem>
#include <future>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace proxy_manager_service;
using namespace test;
using Strings = std::vector<std::string>;

constexpr char SCRIPT[] = R"(function FindProxyForURL(url, host) {
  switch (host) {
  case "p": return "PROXY p1:80; DIRECT";
  case "forms": return " proxy  p1:80 ;;HTTP p2:81;SOCKS s:1;HTTPS s:2;PROXY none;PROXY [::1]:3128;direct";
  case "unusable": return "SOCKS s:1";
  case "nothing": alert("nothing"); return undefined;
  case "throws": throw "no " + url;
  case "endless": while (true) {}
  case "::1": return "PROXY six:6";
  case "echo": return url == "http://echo:8080/a%27%5C?b" ? "PROXY same:1" : "PROXY other:1";
  }
})";

class ProxyManager : public testing::Test
{
protected:
    void serve() { service_ = std::make_unique<ProxyManagerService>(options_); }
    std::string log() // the service's thread writes it until the service has gone
    {
        service_.reset();
        return log_;
    }
    bool logged(const std::string &text) { return log().find(text) != std::string::npos; }

    PrivateBus bus_;
    Folder folder_;
    std::string log_;
    Options options_{"", {}, "", "", std::chrono::minutes(1), [this](auto &line) { log_ += line + '\n'; },
                     {}};
    std::unique_ptr<ProxyManagerService> service_;
};

TEST_F(ProxyManager, AnswersEachCallWithTheTypesOfItsInterface)
{
    const std::string unknown = "Error: GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: Method ";
    const struct {
        const char *member;
        Strings arguments;
        std::string answer;
    } conversation[] = {
        {"checkServicestarted", {}, "(true,)"},
        {"getProxyconfig", {}, "(('off', '', '', 'n', '', ''),)"},
        {"getProxyurl", {"http://p/"}, "(['off'],)"},
        {"updateProxyconfig", {"Manual", "p:1", "", "true", "u", "x y"}, "(0,)"},
        {"getProxyconfig", {}, "(('manual', 'p:1', '', 'y', 'u', 'x y'),)"},
        {"getProxyurl", {"not even a URL"}, "(['manual', 'p:1'],)"},
        {"updateProxyconfig", {"manual", "p", "", "false", "", ""}, "(2,)"},
        {"getProxyUrl",
         {"http://p/"},
         unknown + "\"getProxyUrl\" with signature \"s\" on interface "
                   "\"com.halvo.ProxyManagerServiceInterface\" doesn't exist"},
        {"getProxyconfig", {}, "(('manual', 'p:1', '', 'y', 'u', 'x y'),)"},
        {"updateProxyconfig", {"wpad", "", "", "false", "", ""}, "(0,)"},
        {"getProxyurl", {"http://p/"}, "(['wpad', 'DIRECT'],)"},
    };
    serve();
    for (const auto &turn : conversation)
        EXPECT_EQ(ask(turn.member, turn.arguments), turn.answer) << turn.member;
    Program wrong({"dbus-send", "--system", "--print-reply", "--dest=com.halvo.ProxyManagerService",
                   "/com/halvo/ProxyManagerService", "com.halvo.ProxyManagerServiceInterface.getProxyurl",
                   "int32:7"},
                  bus_.address());
    EXPECT_EQ(wrong.end(), 1);
    EXPECT_EQ(wrong.err(), "Error org.freedesktop.DBus.Error.InvalidArgs: "
                           "getProxyurl takes arguments of the types (s), not (i)\n");
    EXPECT_FALSE(logged("x y")) << "the password is in the log";
}

TEST_F(ProxyManager, TellsOfChangesAndStatesInOrder)
{
    Program monitor(
        {"dbus-monitor", "--system", "type='signal',interface='" + std::string(SERVICE_INTERFACE) + "'"});
    ASSERT_TRUE(monitor.wait_for("member=NameLost"));
    serve();
    ask("updateProxyconfig", {"manual", "p:1", "", "false", "u", "w"});
    ask("updateProxyconfig", {"manual", "", "", "false", "u", "w"}); // refused
    ask("com.halvo.ProxyManagerServiceDebug.emitStateEvent", {"7"});
    service_.reset();
    ASSERT_TRUE(monitor.wait_for("int32 0\n"));
    std::istringstream output(monitor.out());
    std::string signals; // members and, indented below them, their arguments
    const std::string start = "interface=" + std::string(SERVICE_INTERFACE) + "; member=";
    for (std::string line; std::getline(output, line);) {
        const size_t member = line.find(start);
        if (member != std::string::npos)
            signals += line.substr(member + start.size()) + "\n";
        else if (!signals.empty()) // what comes first is not of the service
            signals += line + "\n";
    }
    EXPECT_EQ(signals, "ProxyMgrStateEvent\n   int32 1\n"
                       "notifyProxyConfigupdated\n   string \"manual\"\n   string \"p:1\"\n"
                       "   string \"u\"\n   string \"w\"\n"
                       "notifyClearcache\n"
                       "ProxyMgrStateEvent\n   int32 7\n"
                       "ProxyMgrStateEvent\n   int32 0\n");
}

TEST_F(ProxyManager, AsksThePacScript)
{
    const struct {
        const char *url;
        std::string entries;
    } cases[] = {
        {"http://p/", "'PROXY p1:80', 'DIRECT'"},
        {"p:80/path", "'PROXY p1:80', 'DIRECT'"},
        {"http://[::1]:80/", "'PROXY six:6'"},
        {"http://forms", "'PROXY p1:80', 'PROXY p2:81', 'PROXY [::1]:3128', 'DIRECT'"},
        {"http://user:secret@echo:8080/a'\\\\?b", "'PROXY same:1'"}, // gdbus wants backslashes doubled
        {"http://unusable/", "'DIRECT'"},
        {"http://nothing/", "'DIRECT'"},
        {"http://user:secret@throws/", "'DIRECT'"},
        {"", "'DIRECT'"},
    };
    options_.config = {"pacurl", "", folder_.write("a.pac", SCRIPT), false, "", ""};
    options_.wpad_script = folder_.write("w.pac", "function FindProxyForURL() { return 'PROXY wpad:1'; }");
    serve();
    for (const auto &one : cases)
        EXPECT_EQ(ask("getProxyurl", {one.url}), "(['pacurl', " + one.entries + "],)") << one.url;
    for (const auto &script :
         {folder_.path("missing"), "file://" + folder_.write("bad.pac", "{"), std::string("/")}) {
        EXPECT_EQ(ask("updateProxyconfig", {"pacurl", "", script, "false", "", ""}), "(0,)");
        EXPECT_EQ(ask("getProxyurl", {"http://p/"}), "(['pacurl', 'DIRECT'],)") << script;
    }
    ask("updateProxyconfig", {"wpad", "", "", "false", "", ""});
    EXPECT_EQ(ask("getProxyurl", {"http://p/"}), "(['wpad', 'PROXY wpad:1'],)");
    service_.reset();
    options_.script_limit = std::chrono::milliseconds(100);
    serve();
    EXPECT_EQ(ask("getProxyurl", {"http://endless/"}), "(['pacurl', 'DIRECT'],)");
    for (const auto *reason : {"the host unusable: SOCKS s:1;", "no http://throws/",
                               "endless: no answer in time", "cannot read ", "bad.pac: "})
        EXPECT_TRUE(logged(reason)) << reason;
    EXPECT_FALSE(logged("secret"));
}

TEST_F(ProxyManager, ASlowScriptHoldsUpNobodyAndAChangeEndsIt)
{
    const std::string script = folder_.path("pipe"); // a script that never arrives
    ASSERT_EQ(mkfifo(script.c_str(), 0600), 0);
    options_.config = {"pacurl", "", script, false, "", ""};
    serve();
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < 18; i++) // more than are asked at once
        waiting.push_back(std::async(std::launch::async, [] { return ask("getProxyurl", {"http://p/"}); }));
    const Descriptor writing(open(script.c_str(), O_WRONLY | O_CLOEXEC)); // a script is being read now
    EXPECT_EQ(ask("checkServicestarted"), "(true,)");
    EXPECT_EQ(ask("updateProxyconfig", {"manual", "p:1", "", "false", "", ""}), "(0,)");
    for (auto &answer : waiting)
        EXPECT_EQ(answer.get(), "(['manual', 'p:1'],)");
}

TEST(ProxyManagerConfig, AcceptsWhatItCanUse)
{
    const std::string long_text(5000, 'x');
    const struct {
        std::string mode, proxy, pac_url, user, password;
        Result result;
    } cases[] = {
        {"OFF", "", "", "", "", ACCEPTED},
        {"", "", "", "", "", BAD_MODE},
        {"off\n", "", "", "", "", BAD_MODE},
        {"manual", "proxy.example:65535", "", "", "", ACCEPTED},
        {"manual", "[2001:db8::1]:3128", "", "", "", ACCEPTED},
        {"manual", "", "", "", "", BAD_PROXY},
        {"off", "p", "", "", "", BAD_PROXY},
        {"manual", "p:0", "", "", "", BAD_PROXY},
        {"manual", "p:65536", "", "", "", BAD_PROXY},
        {"manual", "p:+1", "", "", "", BAD_PROXY},
        {"manual", ":1", "", "", "", BAD_PROXY},
        {"manual", "2001:db8::1:3128", "", "", "", BAD_PROXY},
        {"manual", "http://p:1", "", "", "", BAD_PROXY},
        {"manual", "p q:1", "", "", "", BAD_PROXY},
        {"pacurl", "", "http://h:80/a.pac", "", "", ACCEPTED},
        {"pacurl", "", "", "", "", BAD_PAC_URL},
        {"pacurl", "", "relative.pac", "", "", BAD_PAC_URL},
        {"pacurl", "", "ftp://h/a.pac", "", "", BAD_PAC_URL},
        {"pacurl", "", "http://user:x@h/a.pac", "", "", BAD_PAC_URL},
        {"pacurl", "", '/' + long_text, "", "", BAD_PAC_URL},
        {"manual", "p:1", "", "\xc3\xa9", "\xc3\xa9", ACCEPTED},
        {"off", "", "", "u\r\n", "", BAD_CREDENTIALS},
        {"off", "", "", "", long_text, BAD_CREDENTIALS},
        {"off", "", "", "\xe9", "", BAD_CREDENTIALS},
    };
    for (const auto &one : cases) {
        Config config{one.mode, one.proxy, one.pac_url, false, one.user, one.password};
        EXPECT_EQ(check(config), one.result) << config.mode << ' ' << config.proxy << ' ' << config.pac_url;
    }
}

TEST_F(ProxyManager, KeepsItsConfigurationInAFileOfItsOwn)
{
    const std::string file = options_.state_file = folder_.path("state");
    options_.config = {"manual", "first:1", "", false, "", ""};
    umask(0);
    serve();
    EXPECT_EQ(ask("updateProxyconfig", {"manual", "second:2", "/a", "true", "u\xc3\xa9\"", "p q"}), "(0,)");
    service_.reset();
    serve();
    EXPECT_EQ(ask("getProxyconfig"), "(('manual', 'second:2', '/a', 'y', 'u\xc3\xa9\"', 'p q'),)");
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const std::string target = folder_.write("target", "precious");
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    std::filesystem::create_symlink(target, file + ".new");
    EXPECT_EQ(ask("updateProxyconfig", {"off", "", "", "false", "", ""}), "(0,)");
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(file));

    const std::string before = read_file(file);
    std::filesystem::create_directory(file + ".new"); // nothing can be written there
    EXPECT_EQ(ask("updateProxyconfig", {"wpad", "", "", "false", "", ""}), "(5,)");
    EXPECT_EQ(ask("getProxyurl", {"http://p/"}), "(['off'],)");
    EXPECT_EQ(read_file(file), before);
}

TEST_F(ProxyManager, RefusesADamagedStateFileAndLeavesItAlone)
{
    const std::string good = R"({"mode":"off","proxyUrl":"","pacUrl":"","optionFlag":false,"userName":"",)";
    options_.state_file = folder_.path("state");
    for (const auto &text :
         {std::string(), std::string("secret"), std::string("{\"password\": \"secret"),
          good + "\"password\":1}", good + "\"password\":\"secret\\u0000\"}",
          good + "\"password\":\"secret\xe9\"}", good + "\"none\":\"secret\"}", std::string(100000, ' ')}) {
        folder_.write("state", text);
        try {
            serve();
            ADD_FAILURE() << "accepted: " << text;
        } catch (const StateError &error) {
            EXPECT_NE(std::string(error.what()).find(options_.state_file + " is damaged"), std::string::npos);
            EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
        }
        EXPECT_EQ(read_file(options_.state_file), text);
    }
    folder_.write("state", good + "\"password\":\"\"}");
    std::filesystem::create_symlink(options_.state_file, folder_.path("link"));
    ASSERT_EQ(mkfifo(folder_.path("pipe").c_str(), 0600), 0);
    for (const auto *name : {"link", "pipe", "."}) {
        options_.state_file = folder_.path(name);
        EXPECT_THROW(serve(), StateError) << name;
    }
}

TEST(ProxyManagerProgram, EndsWithAStatusThatTellsWhy)
{
    PrivateBus bus;
    const Folder folder;
    const std::string password = folder.write("password", "hidden word\n");
    Program service({PROXYMANAGERD, "--manual", "p:1", "--user", "u", "--password-file", password},
                    bus.address());
    ASSERT_TRUE(service.wait_for_error("serving as"));
    EXPECT_EQ(ask("getProxyconfig"), "(('manual', 'p:1', '', 'n', 'u', 'hidden word'),)");
    const struct {
        Strings arguments;
        int status;
        const char *reason;
    } cases[] = {
        {{}, 69, "has an owner on this bus already"},
        {{"--manual", "p"}, 64, "not HOST:PORT"},
        {{"--manual", "p:1", "--wpad"}, 64, "--wpad"},
        {{"--wpad-script", "x"}, 64, "not a URL or path of a PAC script: x"},
        {{"--user", "u", "--password-file", "/nowhere"}, 64, "no password in /nowhere"},
        {{"--state-file", password}, 65, "is damaged"},
        {{"--help"}, 0, ""},
    };
    for (const auto &one : cases) {
        Strings command{PROXYMANAGERD};
        command.insert(command.end(), one.arguments.begin(), one.arguments.end());
        Program program(command);
        EXPECT_EQ(program.end(), one.status) << one.reason;
        EXPECT_NE(program.err().find(one.reason), std::string::npos) << program.err();
    }
    EXPECT_EQ(service.end(SIGTERM), 0);
    EXPECT_EQ(service.err().find("hidden word"), std::string::npos);

    Program orphan({PROXYMANAGERD});
    ASSERT_TRUE(orphan.wait_for_error("serving as"));
    bus.kill();
    EXPECT_EQ(orphan.end(), 69);
    EXPECT_NE(orphan.err().find("the connection to the bus is lost"), std::string::npos);
    EXPECT_EQ(Program({PROXYMANAGERD}).end(), 69);
}

TEST(ProxyManagerPolicy, LeavesChangesAndSignalsToRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const PrivateBus bus("<include>" POLICY_FILE "</include>");
    Program receiver({"setpriv", "--clear-groups", "--reuid", "65534", "dbus-monitor", "--system",
                      "type='signal',interface='com.halvo.ProxyManagerServiceInterface'"});
    ASSERT_TRUE(receiver.wait_for_error("Falling back to eavesdropping"));
    Program service({PROXYMANAGERD});
    ASSERT_TRUE(service.wait_for_error("serving as"));
    const std::string interface = "com.halvo.ProxyManagerServiceInterface.";
    const Strings update{interface + "updateProxyconfig",
                         "string:off",
                         "string:",
                         "string:",
                         "boolean:true",
                         "string:",
                         "string:"};
    const struct {
        const char *user;
        Strings message;
        bool allowed;
    } cases[] = {
        {"0", update, true},
        {"65534", update, false},
        {"65534", {interface + "getProxyconfig"}, true},
        {"65534", {interface + "getProxyurl", "string:http://a/"}, true},
        {"65534", {interface + "checkServicestarted"}, true},
        {"65534", {"org.freedesktop.DBus.Introspectable.Introspect"}, true},
        {"65534", {"com.halvo.ProxyManagerServiceDebug.emitStateEvent", "int32:1"}, false},
    };
    const auto send = [](const char *user, Strings message) {
        message.insert(message.begin(),
                       {"setpriv", "--clear-groups", "--reuid", user, "dbus-send", "--system"});
        Program program(std::move(message));
        program.end();
        return program.err();
    };
    for (const auto &one : cases) {
        Strings call{"--print-reply", "--dest=com.halvo.ProxyManagerService",
                     "/com/halvo/ProxyManagerService"};
        call.insert(call.end(), one.message.begin(), one.message.end());
        const std::string error = send(one.user, call);
        EXPECT_EQ(error.empty(), one.allowed) << one.message[0];
        EXPECT_EQ(error.find("AccessDenied") == std::string::npos, one.allowed) << error;
    }
    for (const auto &[user, value] : {std::pair("65534", "int32:3"), std::pair("0", "int32:4")})
        send(user, {"/com/halvo/ProxyManagerService", interface + "ProxyMgrStateEvent", value});
    EXPECT_TRUE(receiver.wait_for("int32 4\n"));
    EXPECT_EQ(receiver.out().find("int32 3\n"), std::string::npos);
    EXPECT_EQ(service.end(SIGTERM), 0);
    EXPECT_EQ(Program({"setpriv", "--clear-groups", "--reuid", "65534", PROXYMANAGERD}).end(), 69);
}

} // namespace
