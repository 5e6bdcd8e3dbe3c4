/*
 * Provides the daemon's collaborator interfaces for this build. The packet-filter, proxy, plug-in
 * server and diagnostics classes carry out nothing: each operation builds an error in
 * kVeltErrorDomain with code -1, logs its description and, where the interface has a return value
 * for it, hands the error back. Each keeps a reference to the Logger given to its factory, so that
 * logger must outlive the object. The anchor service is the one that does real work: it sends a
 * GET to the anchor-verification URL for a network ID and passes the HTTP status and body to its
 * completion.
 */
#include "veltd/Collaborators.h"

#include <utility>

#include "plat/http.h"
#include "plat/queues.h"
#include "velt/LegacyVeltURL.h"
#include "velt/Logger.h"
#include "velt/SimpleHTTPSession.h"
#include "velt/VeltErrors.h"

namespace velt {

namespace {

// The error every stand-in reports: the part is not part of this build yet.
plat::Error unavailable(const std::string& part, const std::string& operation) {
    // The message joins both arguments. For example, part "The packet filter" with operation
    // "setEnabled" reads "The packet filter is not available in this veltd: setEnabled was not
    // carried out."
    return plat::Error(
        kVeltErrorDomain, -1,
        {{plat::kLocalizedDescriptionKey, plat::Value(part + " is not available in this veltd: " +
                                                      operation + " was not carried out.")}});
}

// This is the table that UnavailablePfManager::table() hands out. Each of its three operations
// logs and returns an error and never returns nullopt, so callers always see a failure.
class UnavailablePfTable final : public PfTable {
  public:
    explicit UnavailablePfTable(Logger& logger) : logger_(logger) {}
    std::optional<plat::Error> addHosts(const std::vector<std::string>&) override {
        return fail("PfTable addHosts");
    }
    std::optional<plat::Error> removeHosts(const std::vector<std::string>&) override {
        return fail("PfTable removeHosts");
    }
    std::optional<plat::Error> flush() override { return fail("PfTable flush"); }

  private:
    std::optional<plat::Error> fail(const std::string& op) {
        auto error = unavailable("The packet filter", op);
        logger_.error("{}", error.localizedDescription());
        return error;
    }
    Logger& logger_;
};

class UnavailablePfManager final : public PfManager {
  public:
    // table_ is built with the same logger, so failures reached through table() are written to the
    // same log as the manager's own.
    explicit UnavailablePfManager(Logger& logger) : logger_(logger), table_(logger) {}
    std::optional<plat::Error> initPacketFilter() override { return fail("initPacketFilter"); }
    std::optional<plat::Error> setLockedInterface(const std::optional<std::string>&) override {
        return fail("setLockedInterface");
    }
    std::optional<plat::Error> setEnabled(bool) override { return fail("setEnabled"); }
    PfTable& table() override { return table_; }

  private:
    std::optional<plat::Error> fail(const std::string& op) {
        auto error = unavailable("The packet filter", op);
        logger_.error("{}", error.localizedDescription());
        return error;
    }
    Logger& logger_;
    UnavailablePfTable table_;
};

class UnavailableProxyManager final : public ProxyManager {
  public:
    explicit UnavailableProxyManager(Logger& logger) : logger_(logger) {}
    std::optional<plat::Error> cleanUpAtStart() override { return fail("cleanUpAtStart"); }
    // This is the one member that returns a fixed value without logging, so callers get a port
    // number even though no proxy exists.
    std::uint16_t localProxyPort() const override { return 63074; }
    // The setters return void, so the error is only logged here; the caller has no way to learn
    // that the call failed.
    void setLocalProxyEnabled(bool) override { fail("setLocalProxyEnabled"); }
    void addProxyExceptions(const std::vector<std::string>&) override {
        fail("addProxyExceptions");
    }
    void removeProxyExceptions(const std::vector<std::string>&) override {
        fail("removeProxyExceptions");
    }
    void setTunnelProxies(const plat::Value::Dict&) override { fail("setTunnelProxies"); }
    void clearProxies() override { fail("clearProxies"); }
    void resetAll() override { fail("resetAll"); }
    std::optional<plat::Error> flush() override { return fail("flush"); }

  private:
    plat::Error fail(const std::string& op) const {
        auto error = unavailable("The proxy overlay", op);
        logger_.error("{}", error.localizedDescription());
        return error;
    }
    Logger& logger_;
};

class UnavailablePluginServer final : public PluginServer {
  public:
    explicit UnavailablePluginServer(Logger& logger) : logger_(logger) {}
    // This logs the failure and returns no path, so a caller has nothing to connect to.
    std::optional<std::string> socketPath() const override {
        logger_.error("{}", unavailable("The plug-in server", "socketPath").localizedDescription());
        return std::nullopt;
    }
    // The delegate is not stored, so no delegate callbacks can come from this server.
    void setDelegate(std::weak_ptr<PluginServerDelegate>) override {}

  private:
    Logger& logger_;
};

class UnavailableDiagnostics final : public Diagnostics {
  public:
    explicit UnavailableDiagnostics(Logger& logger) : logger_(logger) {}
    Report systemDiagnostics() override {
        auto error = unavailable("The privileged diagnostics", "systemDiagnostics");
        logger_.error("{}", error.localizedDescription());
        // The report carries no result, only the error.
        return {std::nullopt, std::move(error)};
    }

  private:
    Logger& logger_;
};

class ServiceAnchorService final : public AnchorService {
  public:
    void fetchAnchor(const std::string& networkID, Completion completion) override {
        const auto url = LegacyVeltURL::anchorVerificationURLForNetworkID(networkID);
        // When no URL exists for this network ID, the completion still runs later on the main
        // queue, with status 0 and empty data. Callers therefore always receive an asynchronous
        // answer, as they would for a real request.
        if (!url) {
            plat::MainQueue::post([completion = std::move(completion)] { completion(0, {}); });
            return;
        }
        plat::http::Request request;
        request.method = "GET";
        request.url = url->string();
        SimpleHTTPSession::sendAsynchronousRequest(
            std::move(request), ResponseClass::of<SimpleHTTPResponse>(),
            [completion = std::move(completion)](std::shared_ptr<SimpleHTTPResponse> response,
                                                 std::int64_t status, std::optional<plat::Error>) {
                // The transport error is dropped. The completion sees only the status and, when no
                // response object came back, empty data.
                completion(status, response ? response->data() : plat::http::Data{});
            });
    }
};

}  // namespace

std::unique_ptr<PfManager> makeUnavailablePfManager(Logger& logger) {
    return std::make_unique<UnavailablePfManager>(logger);
}
std::unique_ptr<ProxyManager> makeUnavailableProxyManager(Logger& logger) {
    return std::make_unique<UnavailableProxyManager>(logger);
}
std::unique_ptr<PluginServer> makeUnavailablePluginServer(Logger& logger) {
    return std::make_unique<UnavailablePluginServer>(logger);
}
std::unique_ptr<Diagnostics> makeUnavailableDiagnostics(Logger& logger) {
    return std::make_unique<UnavailableDiagnostics>(logger);
}
std::unique_ptr<AnchorService> makeServiceAnchorService() {
    return std::make_unique<ServiceAnchorService>();
}

}  // namespace velt
