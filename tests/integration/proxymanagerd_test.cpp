// The stand-in proxy manager on a private bus: what it answers and sends, what it keeps, and how it ends.

#include "proxymanagerd_bus.h"

#include "proxy_manager_service.h"

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace proxy_manager_service;

constexpr char SCRIPT[] = R"(function FindProxyForURL(url, host) {
  switch (host) {
  case "p": return "PROXY p1:80; DIRECT";
  case "forms": return " proxy  p1:80 ;;HTTP p2:81;SOCKS s:1;HTTPS s:2;PROXY none;PROXY [::1]:3128;direct";
  case "unusable": return "SOCKS s:1";
  case "nothing": return undefined;
  case "throws": throw "no " + url;
  case "endless": while (true) {}
  case "::1": return "PROXY six:6";
  case "echo": return url == "http://echo:8080/a%27%5C?b" ? "PROXY same:1" : "PROXY other:1";
  }
  return "DIRECT";
})";

class ProxyManager : public testing::Test
{
protected:
    Options options(const Config &config = {})
    {
        Options result;
        result.bus_address = bus_.address();
        result.config = config;
        result.log = [this](const std::string &line) { log_ += line + '\n'; };
        return result;
    }
    std::string log() // the service's thread writes it until the service has gone
    {
        service_.reset();
        return log_;
    }
    void serve(Options with) { service_ = std::make_unique<ProxyManagerService>(std::move(with)); }
    Config pac() const { return {"pacurl", "", bus_.write("a.pac", SCRIPT), false, "", ""}; }

    PrivateBus bus_;
    std::string log_;
    std::unique_ptr<ProxyManagerService> service_;
    BusClient client_{bus_.address()};
};

BusClient::Arguments update(const std::string &mode, const std::string &proxy = "",
                            const std::string &pac = "", bool flag = false, const std::string &user = "",
                            const std::string &password = "")
{
    return {mode, proxy, pac, flag, user, password};
}

TEST_F(ProxyManager, AnswersEachCallWithTheTypesOfItsInterface)
{
    const std::string invalid = "error org.freedesktop.DBus.Error.InvalidArgs: ";
    const std::string unknown = "error org.freedesktop.DBus.Error.UnknownMethod: Method ";
    const struct {
        const char *member;
        BusClient::Arguments arguments;
        std::string answer;
    } conversation[] = {
        {"checkServicestarted", {}, "b true"},
        {"getProxyconfig", {}, "(ssssss) [off, , , n, , ]"},
        {"getProxyurl", {"http://p/"}, "as [off]"},
        {"updateProxyconfig", update("Manual", "p:1", "", true, "u", "x y"), "i 0"},
        {"getProxyconfig", {}, "(ssssss) [manual, p:1, , y, u, x y]"},
        {"getProxyurl", {"not even a URL"}, "as [manual, p:1]"},
        {"updateProxyconfig", update("manual", "p"), "i 2"},
        {"updateProxyconfig",
         {"off"},
         invalid + "updateProxyconfig takes arguments of the types (sssbss), not (s)"},
        {"getProxyurl", {7}, invalid + "getProxyurl takes arguments of the types (s), not (i)"},
        {"getProxyconfig", {true}, invalid + "getProxyconfig takes arguments of the types (), not (b)"},
        {"getProxyUrl",
         {"http://p/"},
         unknown + "\"getProxyUrl\" with signature \"s\" on interface "
                   "\"com.halvo.ProxyManagerServiceInterface\" doesn't exist\n"},
        {"com.example.Other.getProxyconfig",
         {},
         unknown +
             "\"getProxyconfig\" with signature \"\" on interface \"com.example.Other\" doesn't exist\n"},
        {"getProxyconfig", {}, "(ssssss) [manual, p:1, , y, u, x y]"},
        {"updateProxyconfig", update("wpad"), "i 0"},
        {"getProxyurl", {"http://p/"}, "as [wpad, DIRECT]"},
    };
    serve(options());
    for (const auto &turn : conversation)
        EXPECT_EQ(client_.call(turn.member, turn.arguments), turn.answer) << turn.member;
    const std::string xml = client_.call("org.freedesktop.DBus.Introspectable.Introspect");
    for (const auto *member : {"updateProxyconfig", "ProxyMgrStateEvent", "emitStateEvent"})
        EXPECT_NE(xml.find(member), std::string::npos);
    EXPECT_EQ(log().find("x y"), std::string::npos) << "the password is in the log";
}

TEST_F(ProxyManager, TellsOfChangesAndStatesInOrder)
{
    serve(options());
    EXPECT_EQ(client_.next_signal(), "ProxyMgrStateEvent i 1");
    client_.call("updateProxyconfig", update("manual", "p:1", "", false, "u", "w"));
    EXPECT_EQ(client_.next_signal(), "notifyProxyConfigupdated ssss manual p:1 u w");
    EXPECT_EQ(client_.next_signal(), "notifyClearcache ");
    client_.call("updateProxyconfig", update("manual"));
    client_.call("com.halvo.ProxyManagerServiceDebug.emitStateEvent", {-7});
    EXPECT_EQ(client_.next_signal(), "ProxyMgrStateEvent i -7") << "nothing is sent for refused input";
    service_.reset();
    EXPECT_EQ(client_.next_signal(), "ProxyMgrStateEvent i 0");
}

TEST_F(ProxyManager, AsksThePacScript)
{
    const struct {
        const char *url;
        const char *entries;
    } cases[] = {
        {"http://p/", "PROXY p1:80, DIRECT"},
        {"p:80/path", "PROXY p1:80, DIRECT"},
        {"http://[::1]:80/", "PROXY six:6"},
        {"http://forms", "PROXY p1:80, PROXY p2:81, PROXY [::1]:3128, DIRECT"},
        {"http://user:secret@echo:8080/a'\\?b", "PROXY same:1"}, // what could leave the quotes is encoded
        {"http://unusable/", "DIRECT"},
        {"http://nothing/", "DIRECT"},
        {"http://user:secret@throws/", "DIRECT"},
        {"", "DIRECT"},
    };
    Options with = options(pac());
    with.wpad_script = bus_.write("w.pac", "function FindProxyForURL() { return 'PROXY wpad:1'; }");
    serve(with);
    for (const auto &one : cases)
        EXPECT_EQ(client_.call("getProxyurl", {one.url}), std::string("as [pacurl, ") + one.entries + ']')
            << one.url;
    for (const auto &script :
         {bus_.path("missing"), "file://" + bus_.write("bad.pac", "function {"), std::string("/")}) {
        EXPECT_EQ(client_.call("updateProxyconfig", update("pacurl", "", script)), "i 0");
        EXPECT_EQ(client_.call("getProxyurl", {"http://p/"}), "as [pacurl, DIRECT]") << script;
    }
    client_.call("updateProxyconfig", update("wpad"));
    EXPECT_EQ(client_.call("getProxyurl", {"http://p/"}), "as [wpad, PROXY wpad:1]");
    with.script_limit = std::chrono::milliseconds(100);
    service_.reset();
    serve(with);
    EXPECT_EQ(client_.call("getProxyurl", {"http://endless/"}), "as [pacurl, DIRECT]");
    for (const auto *reason : {"not usable: SOCKS s:1", "no http://throws/", "endless: no answer in time",
                               "cannot read ", "bad.pac: "})
        EXPECT_NE(log().find(reason), std::string::npos) << reason;
    EXPECT_EQ(log().find("secret"), std::string::npos);
}

TEST_F(ProxyManager, AnEndlessScriptHoldsUpNobodyAndAChangeEndsIt)
{
    Options with = options(pac());
    with.script_limit = std::chrono::minutes(10);
    serve(with);
    std::vector<DBusPendingCall *> waiting(20); // more than are asked at once
    for (auto &call : waiting)
        call = client_.start("getProxyurl", {"http://endless/"});
    BusClient other(bus_.address());
    EXPECT_EQ(other.call("checkServicestarted"), "b true");
    EXPECT_EQ(other.call("updateProxyconfig", update("manual", "p:1")), "i 0");
    for (auto *call : waiting)
        EXPECT_EQ(BusClient::finish(call), "as [manual, p:1]");
    EXPECT_EQ(other.call("updateProxyconfig", update("pacurl", "", bus_.path("a.pac"))), "i 0");
    DBusPendingCall *unanswered = client_.start("getProxyurl", {"http://endless/"});
    service_.reset();
    EXPECT_EQ(BusClient::finish(unanswered).find("error org.freedesktop.DBus.Error.NoReply"), 0u);
}

TEST(ProxyManagerConfig, AcceptsWhatItCanUse)
{
    const std::string long_text(5000, 'x');
    const struct {
        Config config;
        Result result;
    } cases[] = {
        {{"OFF", "", "", false, "", ""}, ACCEPTED},
        {{"", "", "", false, "", ""}, BAD_MODE},
        {{"off\n", "", "", false, "", ""}, BAD_MODE},
        {{"manual", "proxy.example:65535", "", false, "", ""}, ACCEPTED},
        {{"manual", "[2001:db8::1]:3128", "", false, "", ""}, ACCEPTED},
        {{"manual", "", "", false, "", ""}, BAD_PROXY},
        {{"off", "p", "", false, "", ""}, BAD_PROXY},
        {{"manual", "p:0", "", false, "", ""}, BAD_PROXY},
        {{"manual", "p:65536", "", false, "", ""}, BAD_PROXY},
        {{"manual", "p:+1", "", false, "", ""}, BAD_PROXY},
        {{"manual", ":1", "", false, "", ""}, BAD_PROXY},
        {{"manual", "2001:db8::1:3128", "", false, "", ""}, BAD_PROXY},
        {{"manual", "http://p:1", "", false, "", ""}, BAD_PROXY},
        {{"manual", "p q:1", "", false, "", ""}, BAD_PROXY},
        {{"pacurl", "", "http://h:80/a.pac", false, "", ""}, ACCEPTED},
        {{"pacurl", "", "", false, "", ""}, BAD_PAC_URL},
        {{"pacurl", "", "relative.pac", false, "", ""}, BAD_PAC_URL},
        {{"pacurl", "", "ftp://h/a.pac", false, "", ""}, BAD_PAC_URL},
        {{"pacurl", "", "http://user:x@h/a.pac", false, "", ""}, BAD_PAC_URL},
        {{"pacurl", "", '/' + long_text, false, "", ""}, BAD_PAC_URL},
        {{"manual", "p:1", "", false, "\xc3\xa9", "\xc3\xa9"}, ACCEPTED},
        {{"off", "", "", false, "u\r\n", ""}, BAD_CREDENTIALS},
        {{"off", "", "", false, "", long_text}, BAD_CREDENTIALS},
        {{"off", "", "", false, "\xe9", ""}, BAD_CREDENTIALS},
    };
    for (const auto &one : cases) {
        Config config = one.config;
        EXPECT_EQ(check(config), one.result) << config.mode << ' ' << config.proxy << ' ' << config.pac_url;
    }
}

TEST_F(ProxyManager, KeepsItsConfigurationInAFileOfItsOwn)
{
    const std::string file = bus_.path("state");
    Options with = options({"manual", "first:1", "", false, "", ""});
    with.state_file = file;
    umask(0);
    serve(with);
    EXPECT_EQ(
        client_.call("updateProxyconfig", update("manual", "second:2", "/a", true, "u\xc3\xa9\"", "p\\")),
        "i 0");
    service_.reset();
    serve(with);
    EXPECT_EQ(client_.call("getProxyconfig"), "(ssssss) [manual, second:2, /a, y, u\xc3\xa9\", p\\]");
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const std::string target = bus_.write("target", "precious");
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    std::filesystem::create_symlink(target, file + ".new");
    EXPECT_EQ(client_.call("updateProxyconfig", update("off")), "i 0");
    EXPECT_EQ(contents(target), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(file));

    const std::string before = contents(file);
    std::filesystem::create_directory(file + ".new"); // nothing can be written there
    EXPECT_EQ(client_.call("updateProxyconfig", update("wpad")), "i 5");
    EXPECT_EQ(client_.call("getProxyurl", {"http://p/"}), "as [off]");
    EXPECT_EQ(contents(file), before);
}

TEST_F(ProxyManager, RefusesADamagedStateFileAndLeavesItAlone)
{
    const std::string good = R"({"mode":"off","proxyUrl":"","pacUrl":"","optionFlag":false,"userName":"",)";
    const std::string damaged[] = {"",
                                   "secret",
                                   "{\"password\": \"secret",
                                   good + "\"password\":1}",
                                   good + "\"password\":\"secret\\u0000\"}",
                                   good + "\"password\":\"secret\xe9\"}",
                                   good + "\"none\":\"secret\"}",
                                   std::string(100000, ' ')};
    Options with = options();
    with.state_file = bus_.path("state");
    for (const auto &text : damaged) {
        bus_.write("state", text);
        try {
            serve(with);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const StateError &error) {
            EXPECT_NE(std::string(error.what()).find(with.state_file + " is damaged"), std::string::npos);
            EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
        }
        EXPECT_EQ(contents(with.state_file), text);
    }
    bus_.write("state", good + "\"password\":\"\"}");
    std::filesystem::create_symlink(with.state_file, bus_.path("link"));
    ASSERT_EQ(mkfifo(bus_.path("pipe").c_str(), 0600), 0);
    for (const auto *name : {"link", "pipe", "."}) {
        with.state_file = bus_.path(name);
        EXPECT_THROW(serve(with), StateError) << name;
    }
}

TEST(ProxyManagerProgram, EndsWithAStatusThatTellsWhy)
{
    PrivateBus bus;
    const std::string password = bus.write("password", "hidden word\n");
    Program service({PROXYMANAGERD, "--manual", "p:1", "--user", "u", "--password-file", password},
                    bus.address());
    ASSERT_TRUE(service.wait_for_error("serving as"));
    EXPECT_EQ(BusClient(bus.address()).call("getProxyconfig"), "(ssssss) [manual, p:1, , n, u, hidden word]");
    const struct {
        std::vector<std::string> arguments;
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
        std::vector<std::string> command{PROXYMANAGERD};
        command.insert(command.end(), one.arguments.begin(), one.arguments.end());
        Program program(command, bus.address());
        EXPECT_EQ(program.end(), one.status) << one.reason;
        EXPECT_NE(program.err().find(one.reason), std::string::npos) << program.err();
    }
    EXPECT_EQ(service.end(SIGTERM), 0);
    EXPECT_EQ(service.err().find("hidden word"), std::string::npos);

    Program orphan({PROXYMANAGERD}, bus.address());
    ASSERT_TRUE(orphan.wait_for_error("serving as"));
    bus.stop();
    EXPECT_EQ(orphan.end(), 69);
    EXPECT_NE(orphan.err().find("the connection to the bus is lost"), std::string::npos);
    EXPECT_EQ(Program({PROXYMANAGERD}, bus.address()).end(), 69);
}

TEST(ProxyManagerPolicy, LeavesChangesAndSignalsToRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    PrivateBus bus(POLICY_FILE);
    Options options;
    options.bus_address = bus.address();
    const ProxyManagerService service(std::move(options));
    const std::string destination = "--dest=com.halvo.ProxyManagerService",
                      object = "/com/halvo/ProxyManagerService";
    const std::string interface = "com.halvo.ProxyManagerServiceInterface.";
    const std::vector<std::string> update{destination,    object,    interface + "updateProxyconfig",
                                          "string:off",   "string:", "string:",
                                          "boolean:true", "string:", "string:"};
    const struct {
        const char *user;
        std::vector<std::string> arguments;
        bool allowed;
    } cases[] = {
        {"0", update, true},
        {"65534", update, false},
        {"65534", {destination, object, interface + "getProxyconfig"}, true},
        {"65534", {destination, object, interface + "getProxyurl", "string:http://a/"}, true},
        {"65534", {destination, object, interface + "checkServicestarted"}, true},
        {"65534", {destination, object, "org.freedesktop.DBus.Introspectable.Introspect"}, true},
        {"65534",
         {destination, object, "com.halvo.ProxyManagerServiceDebug.emitStateEvent", "int32:1"},
         false},
        {"65534",
         {"--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.RequestName",
          "string:com.halvo.ProxyManagerService", "uint32:0"},
         false},
    };
    for (const auto &one : cases) {
        std::vector<std::string> command{"setpriv",   "--clear-groups", "--reuid",      one.user,
                                         "dbus-send", "--system",       "--print-reply"};
        command.insert(command.end(), one.arguments.begin(), one.arguments.end());
        Program program(command, bus.address());
        EXPECT_EQ(program.end(), one.allowed ? 0 : 1) << one.arguments[2];
        EXPECT_EQ(program.err().find("AccessDenied") == std::string::npos, one.allowed) << program.err();
    }
    BusClient listener(bus.address());
    for (const auto *user : {"65534", "0"}) {
        for (const auto *to : {"--type=signal", "--dest=com.halvo.ProxyManagerService"})
            Program({"setpriv", "--clear-groups", "--reuid", user, "dbus-send", "--system", "--type=signal",
                     to, object, interface + "ProxyMgrStateEvent", std::string("int32:") + user},
                    bus.address())
                .end();
    }
    EXPECT_EQ(listener.next_signal(), "ProxyMgrStateEvent i 0") << "only root's arrives";
}

} // namespace
