// velt-anchorfetch: veltd's download of a network's trust anchor. veltd runs it with the network
// id as the one argument; it makes a plain GET of the anchor URL (service root VELT_SERVICE_ROOT)
// and writes the HTTP status on the first line of its standard output, then the body as received.
// Status 0 means there was no answer (the reason goes to standard error). Exits 0 once it has
// written its answer. A process of its own: the HTTP library and its TLS stack never load into
// veltd, and their memory is given back when the download ends.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "plat/bundle.h"
#include "plat/http.h"
#include "velt/LegacyVeltURL.h"
#include "velt/SimpleHTTPSession.h"

namespace {

bool writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Nobody waits for the anchor once veltd is gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    plat::Bundle::setMain({"com.orvale.velt.anchorfetch", "1.0.0", "1", "velt-anchorfetch"});
    if (argc != 2) {
        std::fputs("usage: velt-anchorfetch <network id>\n", stderr);
        return 2;
    }
    const auto url = velt::LegacyVeltURL::anchorVerificationURLForNetworkID(argv[1]);
    if (!url) {
        std::fprintf(stderr, "velt-anchorfetch: no anchor URL for network id \"%s\"\n", argv[1]);
        return 2;
    }
    plat::http::Request request;
    request.method = "GET";
    request.url = url->string();
    std::optional<plat::Error> error;
    const auto response = velt::SimpleHTTPSession::sendSynchronousRequest(
        std::move(request), velt::ResponseClass::of<velt::SimpleHTTPResponse>(), &error);
    std::int64_t status = 0;
    if (response && response->httpResponse()) {
        status = response->httpResponse()->statusCode;
    }
    if (status == 0) {
        std::fprintf(stderr, "velt-anchorfetch: %s\n",
                     error ? error->localizedDescription().c_str() : "no answer");
    }
    const std::string head = std::to_string(status) + "\n";
    const plat::http::Data body = status != 0 ? response->data() : plat::http::Data{};
    const bool written = writeAll(head.data(), head.size()) &&
                         writeAll(reinterpret_cast<const char*>(body.data()), body.size());
    return written ? 0 : 1;
}
