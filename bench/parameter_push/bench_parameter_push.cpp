// The connection-parameter push through the application's link to veltd (VeltdManager, the
// VeltDaemon proxy, the remote-object connection), beside the same calls written as raw link
// frames on a plain socket, measured in one run. Goal: the push within 1.5x the raw frames, with
// the keychain in memory (the figure is our own work) and with the keychain the user has, a
// gnome-keyring Secret Service on D-Bus (a private one on a private bus; the user waits for its
// round trips too, and both sides make the same ones).
//
// Both sides do the same work for one push: read the current network, its certificate record and
// the current target's endpoints from the device store (SQLite), the anchors, intermediate, extra
// and private key from the keychain, the certificate file and the revocation-list folder; build
// the PEM archives; and send the ten calls. The raw
// side encodes each call in the link's frame layout itself and writes it with write(2). Both end
// when the receiving side, a VeltDaemon object served on the link, has handled the last call
// (setCRLPath). Before timing, one push of each must leave the receiver with the same calls.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "bench/paired.h"
#include "engine/ConfigHelper.h"
#include "engine/ConnectionParameterPush.h"
#include "engine/VeltdManager.h"
#include "plat/keychain.h"
#include "plat/plain_json.h"
#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "plat/string_compare.h"
#include "plat/system_log.h"
#include "plat/user_defaults.h"
#include "plat/value.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "testsupport/private_keyring.h"
#include "testsupport/recording_veltd.h"
#include "velt/SimpleKeychain.h"
#include "velt/VeltDaemonProtocol.h"
#include "velt/pem_text.h"

namespace {

using Data = std::vector<std::uint8_t>;
const std::string kManagement = "/run/user/1000/velt.management.4242";
const std::string kPlugin = "/opt/Quillon.app/Contents/MacOS/veltvpn.so";

std::string text(const std::optional<std::string>& value) {
    return value.value_or("(nil)");
}

std::string digest(const std::optional<plat::Value::Data>& data) {
    return data ? std::to_string(data->size()) + ":" +
                      std::to_string(
                          std::hash<std::string>{}(std::string(data->begin(), data->end())))
                : "(nil)";
}

// The receiving end: records the calls of the push in progress and signals each completed push.
class Receiver final : public velt::VeltDaemon {
  public:
    // Waits until `count` pushes have ended; the calls of the last one.
    std::vector<std::string> waitForPushes(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, std::chrono::seconds(10), [&] { return pushes_ >= count; })) {
            std::fprintf(stderr, "the receiver did not get the whole push\n");
            std::exit(1);
        }
        return last_;
    }
    std::uint64_t pushes() {
        std::lock_guard lock(mutex_);
        return pushes_;
    }

    void setLoggingUid(std::uint32_t) override {}
    void setAgentBundlePath(const std::optional<std::string>&) override {}
    void setAgentDefaults(std::shared_ptr<velt::AgentDefaults>) override {}
    void setOpenvpnManagementSocket(const std::optional<std::string>& path) override {
        std::lock_guard lock(mutex_);
        current_ = {"setOpenvpnManagementSocket " + text(path)};
    }
    std::optional<plat::Error> lockInterface(const std::optional<std::string>&) override {
        return std::nullopt;
    }
    std::optional<plat::Error> allowTrafficTo(const std::vector<std::string>&) override {
        return std::nullopt;
    }
    std::optional<plat::Error> stopAllowingTrafficTo(const std::vector<std::string>&) override {
        return std::nullopt;
    }
    void setRoutingExceptions(const std::vector<std::string>&) override {}
    void setTargetFQDN(const std::optional<std::string>& fqdn, std::int32_t port,
                       const std::optional<std::string>& protocol,
                       const std::optional<std::string>& cipher,
                       const std::optional<std::string>& digestName) override {
        add("setTargetFQDN " + text(fqdn) + " " + std::to_string(port) + " " + text(protocol) +
            " " + text(cipher) + " " + text(digestName));
    }
    void setVPNPluginPath(const std::optional<std::string>& plugin,
                          const std::optional<std::string>& management) override {
        add("setVPNPluginPath " + text(plugin) + " " + text(management));
    }
    void setLogLevel(std::int32_t level) override { add("setLogLevel " + std::to_string(level)); }
    void setAnchors(const std::optional<plat::Value::Data>& a) override {
        add("setAnchors " + digest(a));
    }
    void setCertificates(const std::optional<plat::Value::Data>& a) override {
        add("setCertificates " + digest(a));
    }
    void setCertPrivateKey(const std::optional<plat::Value::Data>& a) override {
        add("setCertPrivateKey " + digest(a));
    }
    void setExtras(const std::optional<plat::Value::Data>& a) override {
        add("setExtras " + digest(a));
    }
    void setCRLPath(const std::optional<std::string>& path) override {
        std::lock_guard lock(mutex_);
        current_.push_back("setCRLPath " + text(path));
        last_ = current_;
        ++pushes_;
        done_.notify_all();
    }
    void startOpenVPN(std::shared_ptr<velt::VeltAgent>) override {}
    void resetConfigParameters() override {}
    void setAnchorVerification(const std::optional<plat::Value::Data>& anchor,
                               const std::optional<std::string>& networkID) override {
        add("setAnchorVerification " + digest(anchor) + " " + text(networkID));
    }
    plat::Result<plat::Value> systemDiagnostics() override { return plat::Value(""); }
    void resetVPNLogs() override {}
    void terminate() override {}

  private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        current_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::string> current_;
    std::vector<std::string> last_;
    std::uint64_t pushes_ = 0;
};

// The same calls as raw frames: the link's call message ({"k":"call","id","obj":0,"m","a","w"})
// as JSON behind a 4-byte big-endian length, written on a plain connected socket.
class RawLink {
  public:
    explicit RawLink(const std::string& path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("connect");
            std::exit(1);
        }
    }
    ~RawLink() { ::close(fd_); }

    void send(const char* method, plat::Value::Array arguments) {
        plat::Value::Dict message;
        message.emplace("k", plat::Value("call"));
        message.emplace("id", plat::Value(nextId_++));
        message.emplace("obj", plat::Value(std::int64_t{0}));
        message.emplace("m", plat::Value(method));
        message.emplace("a", plat::Value(std::move(arguments)));
        message.emplace("w", plat::Value(false));
        frame_.assign(4, '\0');
        plat::appendJson(frame_, plat::Value(std::move(message)));
        const auto n = static_cast<std::uint32_t>(frame_.size() - 4);
        for (int i = 0; i < 4; ++i) {
            frame_[static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
        }
        const char* p = frame_.data();
        std::size_t left = frame_.size();
        while (left > 0) {
            const ssize_t w = ::send(fd_, p, left, MSG_NOSIGNAL);
            if (w <= 0) {
                std::perror("send");
                std::exit(1);
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }

  private:
    int fd_;
    std::int64_t nextId_ = 1;
    std::string frame_;
};

plat::Value optionalText(const std::optional<std::string>& value) {
    return value ? plat::Value(*value) : plat::Value();
}

void appendBlock(std::vector<std::string>& strings, const char* label, const Data& der) {
    for (auto& s : velt::pemBlockStrings(label, der)) {
        strings.push_back(std::move(s));
    }
}

// The push's reads and archives, then the ten calls as raw frames.
void rawPush(RawLink& raw, velt::QLKCoreDataManager& store, const plat::UserDefaults& defaults) {
    raw.send("setOpenvpnManagementSocket", {plat::Value(kManagement)});
    const auto network = store.currentNetwork();
    const auto record = network->certificate();
    const auto target = store.currentTarget();
    std::vector<std::shared_ptr<velt::ClientOpenVPN>> kept;
    for (const auto& e : target->openVPNs()) {
        const auto proto = e->proto().value_or("");
        if (plat::containsIgnoringCaseAndDiacritics(proto, "tcp") ||
            plat::containsIgnoringCaseAndDiacritics(proto, "udp")) {
            kept.push_back(e);
        }
    }
    const auto preferTCP = defaults.objectForKey("PreferTCP");
    const char* preferred = preferTCP && preferTCP->boolValue().value_or(false) ? "tcp" : "udp";
    auto chosen = kept.front();
    for (const auto& e : kept) {
        if (plat::containsIgnoringCaseAndDiacritics(e->proto().value_or(""), preferred)) {
            chosen = e;
            break;
        }
    }
    raw.send("setTargetFQDN",
             {optionalText(chosen->fqdn()), plat::Value(std::int64_t{chosen->port()}),
              optionalText(chosen->proto()), optionalText(chosen->cipher()),
              optionalText(chosen->digest())});
    raw.send("setVPNPluginPath", {plat::Value(kPlugin), plat::Value(kManagement + " unix")});
    const auto level = defaults.objectForKey("OpenVPNLoggingLevel");
    raw.send("setLogLevel", {plat::Value(level ? level->intValue().value_or(0) : 0)});

    std::vector<std::string> anchors;
    bool first = true;
    const auto anchorNames = record->anchors().value_or(velt::QLKStrings{});
    for (const auto& name : anchorNames) {
        const auto der = velt::ClientCertInfo::dataFromSimpleKeychain(name);
        appendBlock(anchors, "CERTIFICATE", *der);
        if (first) {
            raw.send("setAnchorVerification",
                     {plat::Value(*der), optionalText(network->networkID())});
            first = false;
        }
    }
    raw.send("setAnchors", {plat::Value(velt::protocol::archiveStrings(anchors))});

    const std::string serial = record->serialHex();
    std::ifstream in(velt::qlkUserAppSupportPath() + "/" + serial + ".pem", std::ios::binary);
    std::vector<std::string> certificates{
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
    const auto intermediates = record->intermediates().value_or(velt::QLKStrings{});
    for (const auto& name : intermediates) {
        appendBlock(certificates, "CERTIFICATE",
                    *velt::ClientCertInfo::dataFromSimpleKeychain(name));
    }
    raw.send("setCertificates", {plat::Value(velt::protocol::archiveStrings(certificates))});

    std::vector<std::string> key;
    appendBlock(key, "PRIVATE KEY", *network->rsaKeyPair(false)->privateKeyData());
    raw.send("setCertPrivateKey", {plat::Value(velt::protocol::archiveStrings(key))});

    std::vector<std::string> extras;
    const auto extraNames = record->extras().value_or(velt::QLKStrings{});
    for (const auto& name : extraNames) {
        appendBlock(extras, "CERTIFICATE", *velt::ClientCertInfo::dataFromSimpleKeychain(name));
    }
    raw.send("setExtras", {plat::Value(velt::protocol::archiveStrings(extras))});
    const auto crls = velt::ConfigHelper::fetchCRLsWithSerial(serial);
    raw.send("setCRLPath", {plat::Value(crls.front())});
}

Data randomBytes(std::size_t n, std::mt19937& random) {
    Data out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(random());
    }
    return out;
}

// Fills the keychain in use with the certificate record's items and the network's key pair.
void fillKeychain() {
    std::mt19937 random(7);
    for (const char* name : {"a1", "a2", "i1", "e1"}) {
        velt::SimpleKeychain::saveData(randomBytes(1200, random), name, std::nullopt, false);
    }
    velt::QLKRSAKeyPair::keyPairWithName("dev.net1")->generate();
}

}  // namespace

int main() {
    // Started first, so that no D-Bus connection of the process is ever made to the host's session
    // bus and its keyring.
    auto& keyring = testsupport::PrivateKeyring::shared();
    plat::RunLoop::main();
    char folderTemplate[] = "/tmp/quillon-bench-push.XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate);
    if (!folder) {
        std::perror("mkdtemp");
        return 1;
    }
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{folder};
    // The push's trace lines go to memory, not to the host's log.
    auto previousSink = plat::SystemLog::setSink(std::make_shared<plat::CaptureSink>(false, true));
    ::setenv("XDG_DATA_HOME", (std::string(folder) + "/Application Support").c_str(), 1);

    // A device with one network, a target of four endpoints and a full certificate record.
    plat::UserDefaults defaults(std::nullopt);
    defaults.setObject(plat::Value(std::int64_t{3}), "OpenVPNLoggingLevel");
    velt::QLKCoreDataManager store(
        velt::QLKCoreDataManager::Dependencies{&defaults, nullptr, nullptr, nullptr});
    const auto json = plat::parsePlainJson(
        R"({"device_id":"dev","networks":[{"network_id":"net1","name":"One","targets":[)"
        R"({"target_id":"t1","name":"T","openvpn":[)"
        R"({"fqdn":"a.example","proto":"ikev2","port":500},)"
        R"({"fqdn":"t.example","proto":"tcp","port":443,"cipher":"AES-256-GCM","digest":"SHA256"},)"
        R"({"fqdn":"u.example","proto":"udp","port":1194,"cipher":"AES-256-GCM","digest":"SHA256"},)"
        R"({"fqdn":"v.example","proto":"udp6","port":1195}]}]}]})");
    auto* context = store.managedObjectContext();
    auto device = velt::ClientDevice::createOrUpdateDeviceFromJSON(*json->asDict(), context);
    auto network = device->networks().at(0);
    const std::string serial = "0a1b2c3d4e5f";
    auto record = velt::ClientCertInfo::certInfoWithSerial(serial, context);
    network->setCertificate(record);
    record->setAnchors(velt::QLKStrings{"a1", "a2"});
    record->setIntermediates(velt::QLKStrings{"i1"});
    record->setExtras(velt::QLKStrings{"e1"});
    if (store.saveContext()) {
        std::fprintf(stderr, "the store could not be saved\n");
        return 1;
    }
    std::mt19937 random(11);
    const std::string appSupport = velt::qlkUserAppSupportPath();
    std::ofstream(appSupport + "/" + serial + ".pem")
        << velt::pemText("CERTIFICATE", randomBytes(1200, random));
    std::ofstream(appSupport + "/" + serial + "-1.pem")
        << velt::pemText("X509 CRL", randomBytes(600, random));

    const std::string socketPath = std::string(folder) + "/veltd.socket";
    auto receiver = std::make_shared<Receiver>();
    testsupport::VeltDaemonServer server(socketPath, receiver);

    velt::VeltdManager::Settings settings;
    settings.socketPath = socketPath;
    settings.defaults = &defaults;
    settings.uid = ::getuid();
    settings.bundlePath = "/opt/Quillon.app";
    velt::VeltdManager link(settings);
    velt::ConnectionParameterPushInputs inputs{&link, &store, &defaults, kManagement, kPlugin};
    RawLink raw(socketPath);

    std::uint64_t expected = 0;
    auto system = [&] {
        if (!velt::pushConnectionParameters(inputs).ok()) {
            std::fprintf(stderr, "the push failed\n");
            std::exit(1);
        }
        receiver->waitForPushes(++expected);
    };
    auto baseline = [&] {
        rawPush(raw, store, defaults);
        receiver->waitForPushes(++expected);
    };

    // Each case fills its keychain, checks that the same calls, arguments and archives reach the
    // receiver either way, and times the two sides.
    auto measure = [&](const char* what, std::shared_ptr<plat::keychain::SecretStore> secrets) {
        velt::SimpleKeychain::setKeychain(std::make_shared<plat::Keychain>(
            std::move(secrets), std::vector<std::string>{"bench"}));
        fillKeychain();
        system();
        const auto viaLink = receiver->waitForPushes(expected);
        baseline();
        const auto viaFrames = receiver->waitForPushes(expected);
        if (viaLink != viaFrames || viaLink.size() != 10) {
            std::fprintf(stderr, "%s: the two pushes differ (%zu and %zu calls)\n", what,
                         viaLink.size(), viaFrames.size());
            for (std::size_t i = 0; i < std::max(viaLink.size(), viaFrames.size()); ++i) {
                std::fprintf(stderr, "  %s\n  %s\n", i < viaLink.size() ? viaLink[i].c_str() : "-",
                             i < viaFrames.size() ? viaFrames[i].c_str() : "-");
            }
            return false;
        }
        std::printf("checked: both pushes deliver the same %zu calls\n", viaLink.size());
        return bench::paired(what, 20, 50, system, baseline, 1.5) <= 1.5;
    };

    const bool inMemory =
        measure("parameter push, keychain in memory", plat::keychain::makeMemoryStore());
    if (!keyring.ready() || !keyring.wipe()) {
        std::fprintf(stderr,
                     "no private gnome-keyring on a private bus (is gnome-keyring "
                     "installed?): the push with the keyring on D-Bus was not measured\n");
        return 1;
    }
    const bool onDBus =
        measure("parameter push, gnome-keyring on D-Bus", plat::keychain::makeSecretServiceStore());
    return inMemory && onDBus ? 0 : 1;
}
