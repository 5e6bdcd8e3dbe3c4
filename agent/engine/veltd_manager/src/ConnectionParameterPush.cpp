/*
 * Pushes the current network's VPN parameters to veltd over the VeltdManager link: the management
 * socket, the chosen OpenVPN endpoint, plugin path and log level, then anchors, certificates,
 * private key, extras and a CRL path. Key material can be read ahead on background queues, through
 * readConnectionKeyMaterial and PendingKeyMaterial::take. A pass reuses that material only while
 * the keychain change count, the chain names and the key pair name still match, and otherwise
 * reads it again. pushConnectionParameters runs a Pass per link and repeats the whole push once
 * over a new link if veltd went away during it.
 */
#include "engine/ConnectionParameterPush.h"

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "engine/ConfigHelper.h"
#include "engine/VeltdManager.h"
#include "plat/bundle.h"
#include "plat/file_io.h"
#include "plat/keychain.h"
#include "plat/queues.h"
#include "plat/string_compare.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKLogger.h"
#include "velt/SimpleKeychain.h"
#include "velt/pem_text.h"
#include "velt/settings_table.h"

namespace velt {

namespace {

// The tag every log line of the push carries.
constexpr const char* kClassName = "QLNVPNManager";
constexpr const char* kCertificateLabel = "CERTIFICATE";
constexpr const char* kPrivateKeyLabel = "PRIVATE KEY";

using Result = ConnectionParameterPushResult;
using Sent = protocol::VeltDaemonProxy::Sent;

Result invalid(const std::string& text) {
    QLKLogger::logOfType(QLKLogger::kError, kClassName, text);
    return Result{Result::Status::InvalidParameters, text};
}

// The reason is logged only; the result carries the fixed kHelperNotReachable text.
Result unreachable(const std::string& reason) {
    QLKLogger::logOfType(QLKLogger::kError, kClassName,
                         std::string(kHelperNotReachable) + " (" + reason + ")");
    return Result{Result::Status::HelperNotReachable, kHelperNotReachable};
}

bool hasProtocol(const ClientOpenVPN& endpoint, const char* name) {
    return plat::containsIgnoringCaseAndDiacritics(endpoint.proto().value_or(""), name);
}

// One DER item may give several PEM strings, and all are appended in order.
void appendBlock(std::vector<std::string>& strings, const char* label, const Data& der) {
    for (auto& text : pemBlockStrings(label, der)) {
        strings.push_back(std::move(text));
    }
}

// The whole file as ASCII text; nullopt when it cannot be read or is not ASCII.
std::optional<std::string> readASCIIFile(const std::string& path) {
    auto text = plat::readFile(path);
    // Any byte above 0x7f makes the whole file count as unreadable.
    if (!text || std::any_of(text->begin(), text->end(),
                             [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
        return std::nullopt;
    }
    return text;
}

// A missing or non-integer value gives 0.
std::int32_t integerDefault(const plat::UserDefaults& defaults, const char* key) {
    const auto value = defaults.objectForKey(key);
    const auto number = value ? value->intValue() : std::nullopt;
    return static_cast<std::int32_t>(number.value_or(0));
}

bool boolDefault(const plat::UserDefaults& defaults, const char* key) {
    const auto value = defaults.objectForKey(key);
    return value && value->boolValue().value_or(false);
}

// The names of the keychain items the push reads for `record`: anchors, intermediates, extras.
QLKStrings chainNames(const ClientCertInfo& record) {
    // The order anchors, intermediates, extras is the order in which runPass consumes the chain
    // through its `next` cursor.
    QLKStrings names = record.anchors().value_or(QLKStrings{});
    for (const auto& more : {record.intermediates(), record.extras()}) {
        const auto list = more.value_or(QLKStrings{});
        names.insert(names.end(), list.begin(), list.end());
    }
    return names;
}

// What the push reads from the keychain for `network` and `record`, not read yet. Main thread
// (the store's objects).
ConnectionKeyMaterial namedMaterial(const ClientNetwork& network, const ClientCertInfo& record) {
    ConnectionKeyMaterial material;
    // The change count is taken before the reads, so any keychain change after it makes a later
    // pass read the material again.
    material.keychainChanges = plat::keychain::changeCount();
    material.names = chainNames(record);
    material.keyPairName = network.keyPairName();
    return material;
}

template <typename T, typename Work>
std::future<T> onBackgroundQueue(Work work) {
    // The promise is shared so that the posted closure stays copyable while both ends reach it.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    plat::BackgroundQueue::post(
        [promise, work = std::move(work)]() mutable { promise->set_value(work()); });
    return future;
}

using Chain = std::vector<std::optional<Data>>;

// The chain's certificates, read together rather than one keychain round after another.
Chain readChain(const std::vector<std::string>& names) {
    return SimpleKeychain::loadDataEach(names, false);
}

std::future<std::optional<Data>> readPrivateKeyOnBackgroundQueue(const std::string& keyPairName) {
    return onBackgroundQueue<std::optional<Data>>(
        [keyPairName] { return QLKRSAKeyPair::keyPairWithName(keyPairName)->privateKeyData(); });
}

// Read here; the key pair on a background thread meanwhile, so that the keyring answers both
// at once rather than one after the other.
ConnectionKeyMaterial readMaterial(const ClientNetwork& network, const ClientCertInfo& record) {
    ConnectionKeyMaterial material = namedMaterial(network, record);
    std::future<std::optional<Data>> privateKey;
    // Without a key pair name no key is read and privateKey stays empty, which the pass rejects as
    // "Key data is nil".
    if (material.keyPairName) {
        privateKey = readPrivateKeyOnBackgroundQueue(*material.keyPairName);
    }
    // The chain is read on this thread while the key read runs; get() then waits for the key.
    material.chain = readChain(material.names);
    if (privateKey.valid()) {
        material.privateKey = privateKey.get();
    }
    return material;
}

// One pass of the push over one link. The first send error ends it.
class Pass {
  public:
    Pass(const ConnectionParameterPushInputs& inputs, protocol::VeltDaemonProxy& veltd)
        : inputs_(inputs), veltd_(veltd) {}

    Result run();

  private:
    // False (and the reason kept) when the call was not sent.
    bool sent(const char* method, const Sent& result) {
        // A set Sent holds the send error, so an empty one means the call went out.
        if (result) {
            linkError_ = std::string(method) + ": " + result->localizedDescription();
            return false;
        }
        return true;
    }
    Result linkFailure() const { return unreachable(linkError_); }
    // The material read ahead when it still stands for what the network names, else read now
    // (kept in `fresh`).
    const ConnectionKeyMaterial& keyMaterial(const ClientNetwork& network,
                                             const ClientCertInfo& record,
                                             std::optional<ConnectionKeyMaterial>& fresh) const {
        const auto& ahead = inputs_.keyMaterial;
        if (ahead && ahead->keychainChanges == plat::keychain::changeCount() &&
            ahead->names == chainNames(record) && ahead->keyPairName == network.keyPairName()) {
            return *ahead;
        }
        // `fresh` lives in the caller, so the reference returned here stays valid for the whole
        // pass.
        return fresh.emplace(readMaterial(network, record));
    }
    // The pass's outcome, carrying the endpoint sent.
    Result outcome(Result result) const {
        // endpointHost_ is set only once the endpoint calls were sent, so earlier failures carry
        // no host.
        result.endpointHost = endpointHost_;
        return result;
    }
    Result runPass();

    const ConnectionParameterPushInputs& inputs_;
    protocol::VeltDaemonProxy& veltd_;
    std::string linkError_;
    std::optional<std::string> endpointHost_;
};

Result Pass::run() {
    return outcome(runPass());
}

Result Pass::runPass() {
    QLKLogger::logOfType(QLKLogger::kInfo, kClassName, std::string("setVeltDParameters"));
    const std::string& management = inputs_.managementSocketPath;
    // The management socket goes first, before anything is read from the store.
    if (!sent("setOpenvpnManagementSocket", veltd_.setOpenvpnManagementSocket(management))) {
        return linkFailure();
    }

    auto& store = *inputs_.store;
    const auto network = store.currentNetwork();
    const auto record = network ? network->certificate() : nullptr;
    const auto target = store.currentTarget();

    std::vector<std::shared_ptr<ClientOpenVPN>> kept;
    // A missing target gives an empty list, which is rejected just below.
    for (const auto& endpoint :
         target ? target->openVPNs() : std::vector<std::shared_ptr<ClientOpenVPN>>{}) {
        if (endpoint && (hasProtocol(*endpoint, "tcp") || hasProtocol(*endpoint, "udp"))) {
            kept.push_back(endpoint);
        }
    }
    if (kept.empty()) {
        return invalid("No OpenVPN found with tcp or udp");
    }
    // For example, with endpoints [tcp A, udp B], PreferTCP off picks B and on picks A; with no
    // endpoint of the preferred protocol, the first kept one is used.
    const char* preferred = boolDefault(*inputs_.defaults, kDefaultPreferTCP) ? "tcp" : "udp";
    std::shared_ptr<ClientOpenVPN> chosen = kept.front();
    for (const auto& endpoint : kept) {
        if (hasProtocol(*endpoint, preferred)) {
            chosen = endpoint;
            break;
        }
    }
    if (!sent("setTargetFQDN", veltd_.setTargetFQDN(chosen->fqdn(), chosen->port(), chosen->proto(),
                                                    chosen->cipher(), chosen->digest())) ||
        !sent("setVPNPluginPath",
              veltd_.setVPNPluginPath(inputs_.pluginPath, management + " unix")) ||
        !sent("setLogLevel",
              veltd_.setLogLevel(integerDefault(*inputs_.defaults, kDefaultOpenVPNLoggingLevel)))) {
        return linkFailure();
    }
    endpointHost_ = chosen->fqdn();

    // A network without a certificate record ends here too, since `record` is then null.
    const auto anchors = record ? record->anchors() : std::nullopt;
    if (!anchors) {
        return invalid("Anchors are nil");
    }
    const auto intermediates = record->intermediates().value_or(QLKStrings{});
    const auto extras = record->extras().value_or(QLKStrings{});
    std::optional<ConnectionKeyMaterial> fresh;
    const ConnectionKeyMaterial& material = keyMaterial(*network, *record, fresh);
    const auto& chain = material.chain;
    // The cursor walks the chain in chainNames order: with 2 anchors, 1 intermediate and 1 extra,
    // indices 0–1 are anchors, 2 the intermediate and 3 the extra.
    std::size_t next = 0;

    std::vector<std::string> anchorStrings;
    bool first = true;
    for (std::size_t i = 0; i < anchors->size(); ++i) {
        const auto& der = chain[next++];
        if (!der) {
            return invalid("Anchor data is nil");
        }
        appendBlock(anchorStrings, kCertificateLabel, *der);
        // Only the first anchor is sent for verification, together with the network's ID.
        if (first && !sent("setAnchorVerification",
                           veltd_.setAnchorVerification(*der, network->networkID()))) {
            return linkFailure();
        }
        first = false;
    }
    if (!sent("setAnchors", veltd_.setAnchors(protocol::archiveStrings(anchorStrings)))) {
        return linkFailure();
    }

    const std::string serialHex = record->serialHex();
    // The leaf certificate comes from a "<serial>.pem" file, not the keychain, and must be ASCII.
    const auto certificate = readASCIIFile(qlkUserAppSupportPath() + "/" + serialHex + ".pem");
    if (!certificate) {
        return invalid("Certificate is nil");
    }
    // The leaf goes first, followed by the intermediates in order.
    std::vector<std::string> certificates{*certificate};
    for (const auto& name : intermediates) {
        const auto& der = chain[next++];
        if (!der) {
            return invalid("intermediateData is nil: " + name);
        }
        appendBlock(certificates, kCertificateLabel, *der);
    }
    if (!sent("setCertificates", veltd_.setCertificates(protocol::archiveStrings(certificates)))) {
        return linkFailure();
    }

    const auto& key = material.privateKey;
    if (!key) {
        return invalid("Key data is nil");
    }
    std::vector<std::string> keyStrings;
    appendBlock(keyStrings, kPrivateKeyLabel, *key);
    if (!sent("setCertPrivateKey",
              veltd_.setCertPrivateKey(protocol::archiveStrings(keyStrings)))) {
        return linkFailure();
    }

    // setExtras is sent only when the record lists extras.
    if (!extras.empty()) {
        std::vector<std::string> extraStrings;
        for (std::size_t i = 0; i < extras.size(); ++i) {
            const auto& der = chain[next++];
            if (!der) {
                return invalid("Extra data is nil");
            }
            appendBlock(extraStrings, kCertificateLabel, *der);
        }
        if (!sent("setExtras", veltd_.setExtras(protocol::archiveStrings(extraStrings)))) {
            return linkFailure();
        }
    }

    // Sent as it is: veltd quotes the path where it writes the directive.
    const auto crls = ConfigHelper::fetchCRLsWithSerial(serialHex);
    // Only the first path, the one with the lowest index, is sent; with no CRL file nothing is
    // sent.
    if (!crls.empty() && !sent("setCRLPath", veltd_.setCRLPath(crls.front()))) {
        return linkFailure();
    }
    // A default-constructed result stands for a completed push.
    return Result{};
}

}  // namespace

// Blocks until the background chain read, and the key read if one was started, have finished.
ConnectionKeyMaterial PendingKeyMaterial::take() {
    ConnectionKeyMaterial material = std::move(named);
    material.chain = chain.get();
    if (privateKey.valid()) {
        material.privateKey = privateKey.get();
    }
    return material;
}

std::optional<PendingKeyMaterial> readConnectionKeyMaterial(QLKCoreDataManager& store) {
    const auto network = store.currentNetwork();
    const auto record = network ? network->certificate() : nullptr;
    // Without a current network or certificate nothing is read ahead, and the pass reads the
    // material itself.
    if (!record) {
        return std::nullopt;
    }
    PendingKeyMaterial pending;
    pending.named = namedMaterial(*network, *record);
    pending.chain =
        onBackgroundQueue<Chain>([names = pending.named.names] { return readChain(names); });
    if (pending.named.keyPairName) {
        pending.privateKey = readPrivateKeyOnBackgroundQueue(*pending.named.keyPairName);
    }
    return pending;
}

std::string bundledPluginPath() {
    const auto folder = plat::Bundle::auxiliaryExecutablesPath();
    // Outside a bundle the path is an empty string.
    return folder ? *folder + "/veltvpn.so" : std::string();
}

ConnectionParameterPushResult pushConnectionParameters(
    const ConnectionParameterPushInputs& inputs) {
    if (inputs.link == nullptr || inputs.store == nullptr || inputs.defaults == nullptr) {
        return unreachable("no link to veltd was given");
    }
    // Once any link has been made during this call, later passes use only a present live link and
    // never make another.
    bool remadeOnce = false;
    while (true) {
        bool remade = false;
        std::shared_ptr<protocol::VeltDaemonProxy> veltd;
        if (!remadeOnce) {
            veltd = inputs.link->reconnectIfNeeded(&remade);
        } else if (inputs.link->hasLiveLink()) {
            veltd = inputs.link->veltd();
        }
        remadeOnce = remadeOnce || remade;
        if (!veltd) {
            return unreachable("no link to veltd");
        }
        // For a single try, `remadeOnce` is true already when this call made the link before the
        // first pass, and then no second pass follows.
        auto result = Pass(inputs, *veltd).run();
        // veltd went away during the push: a fresh veltd knows none of it, so it is pushed whole
        // over a new link, once.
        if (result.status == Result::Status::HelperNotReachable && !remadeOnce &&
            !inputs.link->hasLiveLink()) {
            continue;
        }
        return result;
    }
}

}  // namespace velt
