// The reachability check of the service site (isVeltBlocked) against a loopback HTTPS server.

#include <cstdlib>

#include "controller_harness.h"
#include "fixture/service_server.h"
#include "plat/http.h"
#include "testsupport/wait.h"

namespace velt::test {
namespace {

// Each test builds its own controller from the harness dependencies, with the site root pointed at
// the loopback server. The process-wide VELT_CA_FILE variable is saved in SetUp and put back in
// TearDown, so one test's trust setting never reaches the next.
class ControllerReachability : public VpnController {
  protected:
    void SetUp() override {
        VpnController::SetUp();
        // The root path answers 200 unless a test scripts another answer.
        server.respond("GET", "/", 200, "ok", "text/plain");
        const char* ca = std::getenv("VELT_CA_FILE");
        // The value is copied into an owned string before any test calls setenv, which may replace
        // the memory getenv pointed to.
        savedCA = ca ? std::optional<std::string>(ca) : std::nullopt;
    }
    void TearDown() override {
        if (savedCA) {
            ::setenv("VELT_CA_FILE", savedCA->c_str(), 1);
        } else {
            ::unsetenv("VELT_CA_FILE");
        }
        VpnController::TearDown();
    }
    std::shared_ptr<QLNVPNManager> withSite(const std::string& url) {
        auto deps = dependencies();
        deps.siteRootURL = [url] { return std::optional<std::string>(url); };
        return QLNVPNManager::create(std::move(deps));
    }
    // Runs one check to its end (its answer announces veltDomainError).
    void check(QLNVPNManager& m) {
        int answers = 0;
        auto token =
            m.addObserver("veltDomainError", {}, [&](const plat::KeyValueChange&) { ++answers; });
        m.refreshDomainError();
        ASSERT_TRUE(testsupport::runUntil(plat::RunLoop::main(), [&] { return answers > 0; }));
    }

    fixture::ServiceServer server;
    std::optional<std::string> savedCA;
};

TEST_F(ControllerReachability, UntrustedCertificateIsBlockingAndATrustedAnswerClearsIt) {
    auto m = withSite(server.rootURL());
    ::unsetenv("VELT_CA_FILE");
    check(*m);
    ASSERT_TRUE(m->veltDomainError().has_value());
    EXPECT_EQ(m->veltDomainError()->code(), plat::http::kURLErrorServerCertificateUntrusted);
    EXPECT_TRUE(m->isVeltBlocked());

    ::setenv("VELT_CA_FILE", server.caFile().c_str(), 1);
    check(*m);
    EXPECT_FALSE(m->veltDomainError().has_value());
    EXPECT_FALSE(m->isVeltBlocked());
}

TEST_F(ControllerReachability, OtherFailuresAreNotBlocking) {
    ::setenv("VELT_CA_FILE", server.caFile().c_str(), 1);
    // A 503 still comes from the server. The error is stored, but isVeltBlocked stays false.
    server.script("GET", "/", {503, "busy"});
    auto m = withSite(server.rootURL());
    check(*m);
    ASSERT_TRUE(m->veltDomainError().has_value());
    EXPECT_FALSE(m->isVeltBlocked());
}

}  // namespace
}  // namespace velt::test
