// Requests per second of the second HTTP client over a kept-alive loopback connection, against
// libcurl driven directly in the same process doing the same requests.
//
// System: one HttpConnection per request on the main run loop (proxies looked up, its own
// redirect handling, the response made into an HttpResponse and handed to a delegate), one after
// another, so every request after the first reuses the thread's kept-alive connection.
// Baseline: one libcurl easy handle performing the same GET again and again (its connection kept
// alive), the body collected into a vector. Both talk to the same loopback server (cpp-httplib),
// and both answers (status and body) are checked equal before anything is timed. Every thread is
// kept to one CPU (see bench/one_cpu.h), so both sides pay the same hand-over to the server. Rounds
// alternate which side goes first; the spread of each side and of the per-round ratios is printed.
// Goal: the client within 1.5x of the baseline (median of the per-round ratios); exit 1 on a miss.

#include <curl/curl.h>
#include <httplib.h>
#include <netinet/tcp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/one_cpu.h"
#include "bench/paired.h"
#include "bench/spread.h"
#include "plat/paths.h"
#include "plat/run_loop.h"
#include "velt/HttpConnection.h"

namespace {

constexpr int kRounds = 15;
constexpr int kPerRound = 400;
constexpr double kGoal = 1.5;

struct Answer {
    long status = 0;
    std::vector<std::uint8_t> body;
    bool operator==(const Answer&) const = default;
};

class Delegate : public velt::HttpConnectionDelegate {
  public:
    void httpConnectionDidReceiveResponse(velt::HttpConnection&,
                                          std::unique_ptr<velt::HttpResponse> response) override {
        answer = Answer{static_cast<long>(response->statusCode()), response->bodyData()};
        done = true;
    }
    void httpConnectionDidFailWithError(velt::HttpConnection&, const plat::Error& error) override {
        std::fprintf(stderr, "request failed: %s\n", error.localizedDescription().c_str());
        failed = true;
        done = true;
    }
    bool done = false;
    bool failed = false;
    Answer answer;
};

class System {
  public:
    explicit System(const std::string& url)
        : request_(*plat::http::Url::parse(url)), delegate_(std::make_shared<Delegate>()) {}
    Answer get() {
        delegate_->done = false;
        velt::HttpConnection connection(request_, delegate_);
        auto& loop = plat::RunLoop::main();
        for (int i = 0; i < 1'000'000 && !delegate_->done; ++i) {
            loop.runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(100));
        }
        if (!delegate_->done || delegate_->failed) {
            std::fprintf(stderr, "the client did not finish a request\n");
            std::exit(2);
        }
        return delegate_->answer;
    }

  private:
    velt::HttpRequest request_;
    std::shared_ptr<Delegate> delegate_;
};

class Baseline {
  public:
    explicit Baseline(const std::string& url) : easy_(curl_easy_init()) {
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Baseline::onBytes);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    }
    ~Baseline() { curl_easy_cleanup(easy_); }
    Answer get() {
        body_.clear();
        if (curl_easy_perform(easy_) != CURLE_OK) {
            std::fprintf(stderr, "the baseline did not finish a request\n");
            std::exit(2);
        }
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        return Answer{status, body_};
    }

  private:
    static size_t onBytes(char* data, size_t size, size_t count, void* user) {
        auto* body = static_cast<std::vector<std::uint8_t>*>(user);
        body->insert(body->end(), data, data + size * count);
        return size * count;
    }
    CURL* easy_;
    std::vector<std::uint8_t> body_;
};

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The server's threads and the client's on one CPU: otherwise a side's figure depends on
    // whether the scheduler pulls its waiting thread to the server thread's CPU (a thread blocked
    // in poll() is, one in epoll_wait() is not), not on the work compared.
    if (bench::keepToOneCpu() < 0) {
        return 2;
    }
    plat::RunLoop::main();
    // No system proxies: the state store of an empty root.
    plat::Paths::setRoot("/nonexistent-bench-http-client");
    curl_global_init(CURL_GLOBAL_DEFAULT);

    httplib::Server server;
    std::string page(1024, 'x');
    for (std::size_t i = 0; i < page.size(); i += 64) {
        page[i] = static_cast<char>('a' + (i / 64) % 26);
    }
    server.Get("/page", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(page, "text/plain");
    });
    // Every request of a side on one connection, and a quick stop at the end.
    server.set_keep_alive_max_count(1'000'000);
    server.set_keep_alive_timeout(1);
    // Answers leave at once: with Nagle's wait on the server and the client's delayed
    // acknowledgement, some network stacks hold an answer until a timer fires.
    server.set_socket_options([](socket_t sock) {
        httplib::default_socket_options(sock);
        int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "no loopback port\n");
        return 2;
    }
    std::thread serving([&] { server.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/page";

    System system(url);
    Baseline baseline(url);
    const Answer a = system.get();
    const Answer b = baseline.get();
    if (!(a == b) || a.status != 200 || a.body.size() != page.size()) {
        std::fprintf(stderr,
                     "the client and the baseline disagree (status %ld / %ld, %zu / %zu "
                     "bytes)\n",
                     a.status, b.status, a.body.size(), b.body.size());
        server.stop();
        serving.join();
        return 2;
    }
    std::printf("same answer checked: status 200, %zu bytes\n", a.body.size());
    // Warm both connections and caches.
    for (int i = 0; i < 200; ++i) {
        system.get();
        baseline.get();
    }

    const double ratio = bench::paired(
        "GET of 1 KiB over keep-alive, one request", kRounds, kPerRound, [&] { system.get(); },
        [&] { baseline.get(); }, kGoal);

    // The same as requests per second: whole rounds of back-to-back requests.
    std::vector<double> systemRate;
    std::vector<double> baselineRate;
    for (int r = 0; r < kRounds; ++r) {
        for (int side = 0; side < 2; ++side) {
            const bool isSystem = (side == 0) == (r % 2 == 0);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kPerRound; ++i) {
                isSystem ? (void)system.get() : (void)baseline.get();
            }
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (isSystem ? systemRate : baselineRate).push_back(kPerRound / s);
        }
    }
    std::printf("requests/s, client:   %s\n",
                bench::describe(bench::spreadOf(systemRate), 0).c_str());
    std::printf("requests/s, baseline: %s\n",
                bench::describe(bench::spreadOf(baselineRate), 0).c_str());

    server.stop();
    serving.join();
    curl_global_cleanup();
    return ratio <= kGoal ? 0 : 1;
}
