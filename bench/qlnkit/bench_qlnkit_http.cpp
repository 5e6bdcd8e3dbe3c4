// An API request through QLKHTTPSession (the API session, completion on the main queue) beside a
// plain libcurl request with the same headers to the same route of the service emulator, over
// HTTPS with a new connection each (the emulator closes every connection after one answer).
// Before timing, both must get the same status and body.

#include <curl/curl.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/paired.h"
#include "fixture/service_emulator.h"
#include "plat/run_loop.h"
#include "qlnkit/QLKAPIRequest.h"
#include "qlnkit/QLKHTTPSession.h"
#include "velt/DeviceCredentials.h"
#include "velt/SimpleKeychain.h"
#include "velt/session_configuration.h"

namespace {

constexpr const char* kSeed = R"({"accounts": [{"email": "b@quillon.example", "password": "pw"}],
  "networks": [{"network_id": "n1", "name": "N", "targets": []}]})";

struct Answer {
    long status = 0;
    std::string body;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One request with libcurl alone.
Answer curlRequest(const std::string& url, const std::string& ca, curl_slist* headers,
                   const std::string* body = nullptr) {
    Answer answer;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // As the system's client: it offers compressed answers and follows redirects.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    if (body != nullptr) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
    }
    curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_cleanup(easy);
    return answer;
}

}  // namespace

int main() {
    plat::RunLoop::main();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fixture::ServiceEmulator emulator(kSeed);
    ::setenv("VELT_CA_FILE", emulator.caFile().c_str(), 1);
    const std::string ca = emulator.caFile();

    // A device to ask about.
    const std::string signIn = "email=b@quillon.example&password=pw";
    const Answer registered =
        curlRequest(emulator.rootURL() + "api/client/devices/", ca, nullptr, &signIn);
    const auto device = nlohmann::json::parse(registered.body);
    // The credentials live in memory here: the figure is the request's.
    velt::SimpleKeychain::setKeychain(std::make_shared<plat::Keychain>(
        plat::keychain::makeMemoryStore(), std::vector<std::string>{"bench"}));
    velt::DeviceCredentials credentials("Bench ID", "Bench Token");
    credentials.setDeviceID(device["device_id"].get<std::string>());
    credentials.setAuthToken(device["auth_token"].get<std::string>());

    const auto url = *plat::http::Url::parse(emulator.rootURL() + "api/client/device/");
    const velt::QLKAPIRequest request = velt::QLKAPIRequest::initGETWithURL(url, &credentials);
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    headers = curl_slist_append(
        headers, (std::string(velt::kVeltAPIVersionHeader) + ": " + velt::kVeltAPIVersion).c_str());
    headers = curl_slist_append(headers, "Expect:");

    auto system = [&] {
        Answer answer;
        bool done = false;
        velt::QLKHTTPSession::qlkSession().sendAsynchronousRequest(
            request, velt::QLKResponseClass::of<velt::QLKAPIResponse>(),
            [&](std::shared_ptr<velt::QLKAPIResponse> response, std::int64_t status, auto) {
                answer.status = static_cast<long>(status);
                answer.body.assign(response->data().begin(), response->data().end());
                done = true;
            });
        while (!done) {
            plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(50));
        }
        return answer;
    };
    auto baseline = [&] { return curlRequest(url.string(), ca, headers); };

    const Answer a = system();
    const Answer b = baseline();
    if (a.status != 200 || a.status != b.status || a.body != b.body) {
        std::printf("bench_qlnkit_http: the two requests differ (status %ld/%ld)\n", a.status,
                    b.status);
        return 1;
    }
    const double ratio = bench::paired(
        "API request, QLKHTTPSession vs libcurl", 15, 20, [&] { system(); }, [&] { baseline(); },
        1.2);
    curl_slist_free_all(headers);
    credentials.synchronize();
    return ratio <= 1.2 ? 0 : 1;
}
