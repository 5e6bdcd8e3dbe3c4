#include "veltd/StandardCollaborators.h"

#include <utility>

#include "plat/http.h"
#include "plat/queues.h"
#include "velt/LegacyVeltURL.h"
#include "velt/Logger.h"
#include "velt/SimpleHTTPSession.h"
#include "velt/VeltErrors.h"

namespace velt {

namespace {

// The error the stand-in reports: the part is not part of this build yet.
plat::Error unavailable(const std::string& part, const std::string& operation) {
    return plat::Error(
        kVeltErrorDomain, -1,
        {{plat::kLocalizedDescriptionKey, plat::Value(part + " is not available in this veltd: " +
                                                      operation + " was not carried out.")}});
}

class UnavailableDiagnostics final : public Diagnostics {
  public:
    explicit UnavailableDiagnostics(Logger& logger) : logger_(logger) {}
    Report systemDiagnostics() override {
        auto error = unavailable("The privileged diagnostics", "systemDiagnostics");
        logger_.error("{}", error.localizedDescription());
        return {std::nullopt, std::move(error)};
    }

  private:
    Logger& logger_;
};

class ServiceAnchorService final : public AnchorService {
  public:
    void fetchAnchor(const std::string& networkID, Completion completion) override {
        const auto url = LegacyVeltURL::anchorVerificationURLForNetworkID(networkID);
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
                completion(status, response ? response->data() : plat::http::Data{});
            });
    }
};

}  // namespace

std::unique_ptr<Diagnostics> makeUnavailableDiagnostics(Logger& logger) {
    return std::make_unique<UnavailableDiagnostics>(logger);
}
std::unique_ptr<AnchorService> makeServiceAnchorService() {
    return std::make_unique<ServiceAnchorService>();
}

}  // namespace velt
