// The interface lock through veltd, end to end: the application's side of the link asks a
// socket-activated veltd in the client namespace to lock the namespace's outer interface
// (velt-pfctl on nftables), and a peer in the server namespace serves TCP 80, 443, 53 and 8080 and
// UDP 53. Checked from the client namespace: what the lock refuses and lets pass, the permit list,
// the proxy user, the local-proxy overlay of the primary service in the configuration store, the
// refusal of a bad interface name, and that veltd's exit (terminate, or the idle exit) gives
// everything back. While locked, the console user's desktop proxy is the local proxy daemon, from
// which a browser-like client gets the blocked page. The "veltproxy" user is created when missing
// and removed again. On a fresh root (no main rule file, no "veltproxy" user) veltd makes both
// before it locks.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture/child_process.h"
#include "fixture/network_namespaces.h"
#include "plat/dynamic_store.h"
#include "plat/sc_schema.h"
#include "plat/value.h"
#include "testsupport/port_probe.h"
#include "testsupport/wait.h"
#include "tunnel_probe.h"
#include "velt/SCDynamicStore.h"
#include "velt/VeltDaemonProtocol.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;
using e2e::VeltdSession;
using fixture::NetworkNamespaces;
namespace protocol = velt::protocol;

constexpr const char* kPfctl = VELT_PFCTL_PATH;
constexpr const char* kDscl = VELT_DSCL_PATH;
constexpr const char* kPeer = NetworkNamespaces::kServerAddress;
constexpr std::int64_t kLocalProxyPort = 63074;
// Absolute paths: the probe also runs as "veltproxy", which cannot reach a per-user interpreter.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The "veltproxy" system user for the proxy-user rule: made when missing, removed again. Lives
// inside the test's ProxyUserCleanup, whose machine-wide lock covers it.
class ProxyUser {
  public:
    ProxyUser() {
        if (::getpwnam("veltproxy") == nullptr) {
            created_ = fixture::runCommand({"useradd", "--system", "--no-create-home", "--shell",
                                            "/usr/sbin/nologin", "veltproxy"},
                                           10s)
                           .ok();
        }
    }
    ~ProxyUser() {
        if (created_) {
            fixture::runCommand({"userdel", "veltproxy"}, 10s);
            fixture::runCommand({"groupdel", "veltproxy"}, 10s);
        }
    }
    ProxyUser(const ProxyUser&) = delete;
    ProxyUser& operator=(const ProxyUser&) = delete;
    bool exists() const { return ::getpwnam("veltproxy") != nullptr; }

  private:
    bool created_ = false;
};

class VeltdLock : public ::testing::Test {
  protected:
    void SetUp() override { prepare(false); }

    // A fresh root has no main rule file and no "veltproxy" user: veltd must make both.
    void prepare(bool freshRoot) {
        if (const auto reason = VeltdSession::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        if (!fixture::runCommand({"nft", "--version"}, 5s).ok() || ::access(kPython, X_OK) != 0 ||
            ::access(kSetpriv, X_OK) != 0) {
            GTEST_SKIP() << "needs nft, python3 and setpriv";
        }
        userCleanup_ = std::make_unique<e2e::ProxyUserCleanup>();
        if (!freshRoot) {
            user_ = std::make_unique<ProxyUser>();
            ASSERT_TRUE(user_->exists()) << "cannot create the veltproxy user";
        }

        e2e::SessionOptions options;
        options.dnsServers = false;  // the peer serves port 53
        options.veltdEnvironment = {std::string("VELT_TOOL_PFCTL=") + kPfctl,
                                    std::string("VELT_TOOL_DSCL=") + kDscl};
        session_ = std::make_unique<VeltdSession>(options);
        root_ = session_->root();
        client_ = session_->namespaces().client();
        if (!freshRoot) {
            // A stock main rule file: veltd references its anchor right after the platform's line.
            fixture::writeFile(root_ + "/etc/pf.conf",
                               "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n"
                               "block drop in proto tcp from any to any port 7\n",
                               0644);
        }

        auto argv = NetworkNamespaces::exec(session_->namespaces().server());
        argv.insert(argv.end(), {kPython, "-c", testsupport::kPortPeerScript});
        peer_ = std::make_unique<fixture::ChildProcess>(argv, root_ + "/work/peer.out");
        ASSERT_TRUE(testsupport::waitFor([&] { return probe("tcp", 8080) == "pass"; }, 10s))
            << fixture::readFile(root_ + "/work/peer.out");

        interface_ = session_->namespaces().clientInterface();

        // The primary service's proxies before veltd: an HTTPS proxy and one exception.
        store_ = std::make_unique<velt::SCDynamicStore>(
            "VeltdLockTest", nullptr,
            plat::DynamicStoreOptions{root_ + "/run/velt/scstore", nullptr});
        const auto key = store_->primaryProxiesSetupKey();
        ASSERT_TRUE(key) << "no primary service in the store";
        proxiesKey_ = *key;
        base_ = plat::Value(plat::Value::Dict{
            {std::string(plat::kSCPropNetProxiesHTTPSEnable), plat::Value(1)},
            {std::string(plat::kSCPropNetProxiesHTTPSProxy), plat::Value("198.18.0.1")},
            {std::string(plat::kSCPropNetProxiesHTTPSPort), plat::Value(3128)},
            {std::string(plat::kSCPropNetProxiesExceptionsList),
             plat::Value(plat::Value::Array{plat::Value("*.local")})}});
        ASSERT_TRUE(store_->setValue(base_, proxiesKey_));

        tunnelProbe_ = std::make_unique<e2e::TunnelProbe>(*session_);
        desktopModeBefore_ = tunnelProbe_->desktopSetting("org.gnome.system.proxy", "mode");
        session_->connect();
    }

    void TearDown() override {
        proxyDaemon_.reset();
        peer_.reset();
        store_.reset();
        tunnelProbe_.reset();
        session_.reset();
        user_.reset();
        userCleanup_.reset();
    }

    // veltproxyd socket-activated on 127.0.0.1:63074 in the client namespace, as installed.
    void startProxyDaemon() {
        auto argv = NetworkNamespaces::exec(client_);
        argv.insert(
            argv.end(),
            {"env", "VELT_ROOT=" + root_, std::string("VELT_TOOL_DSCL=") + kDscl,
             "ASAN_OPTIONS=detect_leaks=0", "systemd-socket-activate", "--fdname=HTTPProxy", "-l",
             "127.0.0.1:63074", "-E", "VELT_ROOT", "-E", "VELT_TOOL_DSCL", "-E", "ASAN_OPTIONS",
             VeltdSession::buildBundlePath() + "/Contents/Library/LaunchServices/veltproxyd"});
        proxyDaemon_ = std::make_unique<fixture::ChildProcess>(argv, root_ + "/work/proxyd.out");
    }

    // A browser-like client in the client namespace: takes the HTTP proxy from the console user's
    // desktop settings and fetches a page of the peer through it; the status line and the title.
    std::string browse() const {
        auto setting = [&](const char* key) {
            std::string text = tunnelProbe_->desktopSetting("org.gnome.system.proxy.http", key);
            if (text.size() >= 2 && text.front() == '\'') {
                text = text.substr(1, text.size() - 2);
            }
            return text;
        };
        if (tunnelProbe_->desktopSetting("org.gnome.system.proxy", "mode") != "'manual'") {
            return "no proxy";
        }
        auto argv = NetworkNamespaces::exec(client_);
        argv.insert(
            argv.end(),
            {"env", "http_proxy=http://" + setting("host") + ":" + setting("port"), kPython, "-c",
             "import re, sys, urllib.request, urllib.error\n"
             "try:\n"
             "    r = urllib.request.urlopen(sys.argv[1], timeout=10); s, b = r.status, r.read()\n"
             "except urllib.error.HTTPError as e:\n"
             "    s, b = e.code, e.read()\n"
             "m = re.search(rb'<title>(.*?)</title>', b)\n"
             "print(s, m.group(1).decode() if m else '')\n",
             std::string("http://") + kPeer + "/"});
        return trimmed(fixture::runCommand(argv, 20s).output);
    }

    // One connection attempt from the client namespace as `user` to the peer.
    std::string probe(const std::string& proto, int port, const std::string& user = "root") const {
        auto argv = NetworkNamespaces::exec(client_);
        argv.insert(argv.end(),
                    {kSetpriv, "--reuid", user, "--regid", user, "--clear-groups", kPython, "-c",
                     testsupport::kPortProbeScript, proto, kPeer, std::to_string(port)});
        return trimmed(fixture::runCommand(argv, 10s).output);
    }

    // velt-pfctl in the client namespace on veltd's state (its root prefix).
    std::string pfctl(const std::vector<std::string>& arguments) const {
        auto argv = NetworkNamespaces::exec(client_);
        argv.insert(argv.end(), {"env", "VELT_ROOT=" + root_, kPfctl});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return fixture::runCommand(argv, 10s).output;
    }

    std::string nftTables() const {
        auto argv = NetworkNamespaces::exec(client_);
        argv.insert(argv.end(), {"nft", "list", "tables"});
        return fixture::runCommand(argv, 10s).output;
    }

    std::optional<plat::Value> proxies() const { return store_->valueForKey(proxiesKey_); }

    bool isLocalProxyOverlay(const std::optional<plat::Value>& value) const {
        const auto* dict = value ? value->asDict() : nullptr;
        if (dict == nullptr) {
            return false;
        }
        auto at = [&](std::string_view key) -> const plat::Value* {
            auto it = dict->find(key);
            return it == dict->end() ? nullptr : &it->second;
        };
        const auto* enable = at(plat::kSCPropNetProxiesHTTPEnable);
        const auto* host = at(plat::kSCPropNetProxiesHTTPProxy);
        const auto* port = at(plat::kSCPropNetProxiesHTTPPort);
        const auto* https = at(plat::kSCPropNetProxiesHTTPSProxy);
        return enable && *enable == plat::Value(1) && host && *host == plat::Value("127.0.0.1") &&
               port && *port == plat::Value(kLocalProxyPort) && https &&
               *https == plat::Value("198.18.0.1");
    }

    static bool exceptionsHold(const std::optional<plat::Value>& value, const std::string& host) {
        const auto* dict = value ? value->asDict() : nullptr;
        if (dict == nullptr) {
            return false;
        }
        auto it = dict->find(plat::kSCPropNetProxiesExceptionsList);
        if (it == dict->end() || it->second.asArray() == nullptr) {
            return false;
        }
        for (const auto& entry : *it->second.asArray()) {
            if (entry == plat::Value(host)) {
                return true;
            }
        }
        return false;
    }

    // veltd's proxy: its waiting calls answer the error, or nullopt on success.
    velt::protocol::VeltDaemonProxy& veltd() { return *session_->daemon(); }
    static std::optional<std::string> text(const std::optional<plat::Error>& error) {
        if (!error) {
            return std::nullopt;
        }
        return error->localizedDescription();
    }

    // What veltd's exit must leave: no lock rules, no enable reference, an empty permit list, no
    // velt nftables table, nothing refused, and the primary service's proxies as they were.
    void expectEverythingGivenBack() {
        const auto status = session_->veltd().waitFor(20s);
        ASSERT_TRUE(status.has_value()) << "veltd did not exit\n" << session_->diagnostics();
        EXPECT_EQ(*status, 0) << session_->diagnostics();
        const std::string references = pfctl({"-s", "References"});
        EXPECT_EQ(references.find("velt-pfctl"), std::string::npos) << references;
        EXPECT_EQ(trimmed(pfctl({"-a", "com.veltguard", "-s", "rules"})), "");
        EXPECT_EQ(trimmed(pfctl({"-a", "com.veltguard", "-t", "permit_to", "-T", "show"})), "");
        EXPECT_EQ(nftTables().find("velt"), std::string::npos) << nftTables();
        EXPECT_EQ(probe("tcp", 80), "pass");
        EXPECT_EQ(probe("tcp", 8080), "pass");
        EXPECT_EQ(proxies(), std::optional<plat::Value>(base_))
            << (proxies() ? proxies()->description() : "(none)");
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                return tunnelProbe_->desktopSetting("org.gnome.system.proxy.http", "port") == "0";
            },
            10s));
    }

    std::unique_ptr<e2e::ProxyUserCleanup> userCleanup_;
    std::unique_ptr<ProxyUser> user_;
    std::unique_ptr<VeltdSession> session_;
    std::unique_ptr<fixture::ChildProcess> peer_;
    std::unique_ptr<velt::SCDynamicStore> store_;
    std::unique_ptr<e2e::TunnelProbe> tunnelProbe_;
    std::unique_ptr<fixture::ChildProcess> proxyDaemon_;
    std::string root_, client_, interface_, proxiesKey_, desktopModeBefore_;
    plat::Value base_;
};

class VeltdLockOnAFreshRoot : public VeltdLock {
  protected:
    void SetUp() override { prepare(true); }
};

TEST_F(VeltdLock, LocksTheInterfaceLetsThePermittedThroughAndGivesEverythingBackAtIdleExit) {
    // veltd is up (the link made it start) and has referenced its anchor, but nothing is locked.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return fixture::readFile(root_ + "/etc/pf.conf").find("anchor \"com.veltguard\"") !=
                   std::string::npos;
        },
        10s))
        << session_->diagnostics();
    EXPECT_EQ(fixture::readFile(root_ + "/etc/pf.conf"),
              "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\nanchor \"com.veltguard\"\n"
              "block drop in proto tcp from any to any port 7\n");
    EXPECT_EQ(probe("tcp", 80), "pass");

    // A name that would smuggle a rule in is refused to the waiting caller; nothing changes: no
    // reference taken, no rules, no overlay.
    const auto refused =
        text(veltd().lockInterface(interface_ + " proto {tcp, udp} all\npass out all"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("Not an interface name"), std::string::npos) << *refused;
    EXPECT_EQ(nftTables().find("velt"), std::string::npos) << nftTables();
    EXPECT_EQ(trimmed(pfctl({"-a", "com.veltguard", "-s", "rules"})), "");
    EXPECT_EQ(probe("tcp", 80), "pass");
    EXPECT_EQ(proxies(), std::optional<plat::Value>(base_));

    // Locked: only lookups, HTTPS (and SSH), the permit list and the proxy user get out.
    ASSERT_EQ(text(veltd().lockInterface(interface_)), std::nullopt) << session_->diagnostics();
    EXPECT_EQ(probe("tcp", 80), "refused");
    EXPECT_EQ(probe("tcp", 8080), "refused");
    EXPECT_EQ(probe("tcp", 443), "pass");
    EXPECT_EQ(probe("tcp", 53), "pass");
    EXPECT_EQ(probe("udp", 53), "pass");
    EXPECT_EQ(probe("tcp", 80, "veltproxy"), "pass");
    EXPECT_EQ(probe("tcp", 8080, "veltproxy"), "pass");
    EXPECT_TRUE(isLocalProxyOverlay(proxies()))
        << (proxies() ? proxies()->description() : "(none)");
    // A browser on the console user's desktop goes through the local proxy daemon and gets the
    // blocked page.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return tunnelProbe_->desktopSetting("org.gnome.system.proxy.http", "port") ==
                   std::to_string(kLocalProxyPort);
        },
        10s))
        << session_->diagnostics();
    EXPECT_EQ(tunnelProbe_->desktopSetting("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(tunnelProbe_->desktopSetting("org.gnome.system.proxy", "mode"), "'manual'");
    startProxyDaemon();
    EXPECT_EQ(browse(), "503 Unsafe traffic blocked - Quillon")
        << fixture::readFile(root_ + "/work/proxyd.out");
    const std::string lockedRules = pfctl({"-a", "com.veltguard", "-s", "rules"});
    EXPECT_NE(lockedRules.find(interface_), std::string::npos) << lockedRules;

    // A bad name while locked: refused, and the lock stays exactly as it was.
    ASSERT_TRUE(text(veltd().lockInterface("")).has_value());
    EXPECT_EQ(pfctl({"-a", "com.veltguard", "-s", "rules"}), lockedRules);
    EXPECT_EQ(probe("tcp", 80), "refused");
    EXPECT_TRUE(isLocalProxyOverlay(proxies()));

    // The permit list: allowed passes, withdrawn is refused again; both reach the proxy exceptions.
    ASSERT_EQ(text(veltd().allowTrafficTo({kPeer})), std::nullopt) << session_->diagnostics();
    EXPECT_EQ(probe("tcp", 80), "pass");
    EXPECT_EQ(probe("tcp", 8080), "pass");
    EXPECT_TRUE(testsupport::waitFor([&] { return exceptionsHold(proxies(), kPeer); }, 5s))
        << (proxies() ? proxies()->description() : "(none)");
    ASSERT_EQ(text(veltd().stopAllowingTrafficTo({kPeer})), std::nullopt);
    EXPECT_EQ(probe("tcp", 80), "refused");
    EXPECT_TRUE(testsupport::waitFor([&] { return !exceptionsHold(proxies(), kPeer); }, 5s));
    EXPECT_TRUE(isLocalProxyOverlay(proxies()));

    // Unlocked: everything passes and the proxies are the base again; the reference is kept.
    ASSERT_EQ(text(veltd().lockInterface(std::nullopt)), std::nullopt);
    EXPECT_EQ(probe("tcp", 80), "pass");
    EXPECT_EQ(probe("tcp", 8080), "pass");
    EXPECT_EQ(proxies(), std::optional<plat::Value>(base_))
        << (proxies() ? proxies()->description() : "(none)");
    EXPECT_EQ(trimmed(pfctl({"-a", "com.veltguard", "-s", "rules"})), "");
    EXPECT_NE(pfctl({"-s", "References"}).find("velt-pfctl"), std::string::npos);

    // Locked again, with a permitted address, when the last client leaves: the idle exit unlocks,
    // gives the reference back, flushes the table and writes the proxies back.
    ASSERT_EQ(text(veltd().lockInterface(interface_)), std::nullopt);
    ASSERT_EQ(text(veltd().allowTrafficTo({"198.18.0.0/30"})), std::nullopt);
    EXPECT_EQ(probe("tcp", 80), "pass");
    ASSERT_EQ(text(veltd().stopAllowingTrafficTo({"198.18.0.0/30"})), std::nullopt);
    EXPECT_EQ(probe("tcp", 80), "refused");
    ASSERT_EQ(text(veltd().allowTrafficTo({"198.18.0.9"})), std::nullopt);
    session_->disconnect();
    expectEverythingGivenBack();
}

TEST_F(VeltdLock, TerminateWhileLockedGivesEverythingBack) {
    ASSERT_EQ(text(veltd().lockInterface(interface_)), std::nullopt) << session_->diagnostics();
    ASSERT_EQ(text(veltd().allowTrafficTo({"198.18.0.9"})), std::nullopt);
    ASSERT_EQ(probe("tcp", 80), "refused");
    ASSERT_TRUE(isLocalProxyOverlay(proxies()));
    ASSERT_NE(pfctl({"-s", "References"}).find("velt-pfctl"), std::string::npos);
    ASSERT_NE(nftTables().find("velt_pf_"), std::string::npos) << nftTables();

    ASSERT_FALSE(veltd().terminate());
    expectEverythingGivenBack();
}

TEST_F(VeltdLockOnAFreshRoot, MakesTheMainRuleFileAndTheProxyUserBeforeItLocks) {
    ASSERT_FALSE(std::filesystem::exists(root_ + "/etc/pf.conf"));
    ASSERT_EQ(text(veltd().lockInterface(interface_)), std::nullopt) << session_->diagnostics();
    // The platform's default file, with veltd's anchor referenced after the platform's.
    const std::string main = fixture::readFile(root_ + "/etc/pf.conf");
    EXPECT_NE(main.find("anchor \"com.apple/*\"\nanchor \"com.veltguard\"\n"), std::string::npos)
        << main;
    EXPECT_NE(::getpwnam("veltproxy"), nullptr);
    EXPECT_EQ(probe("tcp", 80), "refused");
    EXPECT_EQ(probe("tcp", 443), "pass");
    EXPECT_EQ(probe("tcp", 80, "veltproxy"), "pass");
    ASSERT_FALSE(veltd().terminate());
    expectEverythingGivenBack();
}

}  // namespace
