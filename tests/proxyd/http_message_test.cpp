/*
 * Tests HttpRequest as an incremental parser: bytes are appended piece by piece and its status is
 * checked against the head and body limits. The tests also check how it finds the request's
 * destination, how it rewrites a request for the origin server, how it summarizes a request for
 * logs, and the error responses that match each refusal status. Table-driven cases feed the same
 * pieces through one parser each and compare the status, whether the request is complete, and
 * whether the User-Agent carries the portal token.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltproxyd/http_message.h"

namespace velt {
namespace {

using Status = HttpRequest::Status;

// One parser input: pieces are appended in order, followed by the status, completeness and probe
// result expected after the last one.
struct RequestCase {
    const char* name;
    std::vector<std::string> pieces;
    Status status;
    bool complete;
    bool probe;  // the User-Agent carries the portal token
};

// The field is looked up as "user-agent" while the requests send "User-Agent", so names match
// regardless of case. The token may appear anywhere in the value, but its case must match.
bool carriesProbeToken(const HttpRequest& r) {
    auto agent = r.headerValue("user-agent");
    return agent && agent->find("Velt Portal Agent") != std::string::npos;
}

class HttpRequestCases : public ::testing::TestWithParam<RequestCase> {};

// The small limits (1 KiB head, 4 KiB body) let the cases cross them with only a few pieces.
// Feeding pieces one at a time exercises resuming the parse between appends.
TEST_P(HttpRequestCases, ReachesTheExpectedStateAfterAllPieces) {
    const auto& c = GetParam();
    HttpLimits limits;
    limits.maxHeadBytes = 1024;
    limits.maxBodyBytes = 4096;
    HttpRequest request(limits);
    for (const auto& piece : c.pieces)
        request.append(piece);
    EXPECT_EQ(request.status(), c.status);
    EXPECT_EQ(request.isRequestComplete(), c.complete);
    EXPECT_EQ(carriesProbeToken(request), c.probe);
}

// 2000 bytes: above the head limit used in these cases but below the body limit.
const std::string kBig(2000, 'a');

// Worked limits: HeadOverTheLimitWithoutEnd sends 19 head bytes plus 600 plus 600, which is 1219
// bytes past 1024 with no blank line. BodyAnnouncedOverTheLimit is refused from its Content-Length
// of 5000 alone. BodySentOverTheLimit has no Content-Length, so its head is already a complete
// request, and the three 2000-byte pieces (6000 bytes) then pass 4096. A Content-Length that is
// not a number counts as an empty body, so that request is complete.
INSTANTIATE_TEST_SUITE_P(
    Requests, HttpRequestCases,
    ::testing::Values(
        RequestCase{"ProxyFormGetFromABrowser",
                    {"GET http://example.test/x HTTP/1.1\r\nHost: example.test\r\n"
                     "User-Agent: Mozilla/5.0\r\n\r\n"},
                    Status::Ok,
                    true,
                    false},
        RequestCase{"ProbeAfterOtherProductTokens",
                    {"GET http://captive.test/test/ HTTP/1.1\r\nHost: captive.test\r\n"
                     "User-Agent: Mozilla/5.0 AppleWebKit Velt Portal Agent\r\n\r\n"},
                    Status::Ok,
                    true,
                    true},
        RequestCase{"TokenMatchIsCaseSensitive",
                    {"GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: velt portal agent\r\n\r\n"},
                    Status::Ok,
                    true,
                    false},
        RequestCase{
            "PostBodyInTwoPiecesOfFive",
            {"POST http://a/ HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n", "12345", "67890"},
            Status::Ok,
            true,
            false},
        RequestCase{"PostMissingItsSecondPiece",
                    {"POST http://a/ HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n", "12345"},
                    Status::Ok,
                    false,
                    false},
        RequestCase{"HeadSplitInsideItsTerminator",
                    {"GET / HTTP/1.1\r\nHost: a\r", "\n\r", "\n"},
                    Status::Ok,
                    true,
                    false},
        RequestCase{"HeadSplitByteByByte",
                    {"G", "E", "T", " ", "/", " ", "HTTP/1.0", "\r", "\n", "\r", "\n"},
                    Status::Ok,
                    true,
                    false},
        RequestCase{"ContentLengthNotANumberCountsAsZero",
                    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: ten\r\n\r\n"},
                    Status::Ok,
                    true,
                    false},
        RequestCase{"ConnectRequest",
                    {"CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n"},
                    Status::Ok,
                    true,
                    false},
        RequestCase{"IncompleteHead", {"GET / HTTP/1.1\r\nHost: a\r\n"}, Status::Ok, false, false},
        RequestCase{
            "RequestLineWithoutVersion", {"GET /\r\n\r\n"}, Status::Malformed, false, false},
        RequestCase{"BinaryGarbage",
                    {std::string("\x16\x03\x01\x02\x00\x01\r\n\r\n", 10)},
                    Status::Malformed,
                    false,
                    false},
        RequestCase{"FieldWithoutColon",
                    {"GET / HTTP/1.1\r\nHost a\r\n\r\n"},
                    Status::Malformed,
                    false,
                    false},
        RequestCase{"FoldedFieldLine",
                    {"GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n"},
                    Status::Malformed,
                    false,
                    false},
        RequestCase{"BareLineFeedInHead",
                    {"GET / HTTP/1.1\nHost: a\r\n\r\n"},
                    Status::Malformed,
                    false,
                    false},
        RequestCase{"ControlCharacterInValue",
                    {"GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n"},
                    Status::Malformed,
                    false,
                    false},
        RequestCase{"HeadOverTheLimitWithoutEnd",
                    {"GET / HTTP/1.1\r\nX: " + kBig.substr(0, 600), kBig.substr(0, 600)},
                    Status::HeadTooLarge,
                    false,
                    false},
        RequestCase{"BodyAnnouncedOverTheLimit",
                    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n"},
                    Status::BodyTooLarge,
                    false,
                    false},
        RequestCase{"BodySentOverTheLimit",
                    {"POST / HTTP/1.1\r\nHost: a\r\n\r\n", kBig, kBig, kBig},
                    Status::BodyTooLarge,
                    true,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// After Malformed the parser stays there: later bytes, even a valid request, do not reset it.
TEST(HttpRequest, MalformedRequestIgnoresLaterBytes) {
    HttpRequest request;
    request.append("BAD\r\n\r\n");
    EXPECT_EQ(request.append("GET / HTTP/1.1\r\n\r\n"), Status::Malformed);
}

// host nullopt means no destination is expected, and port and path are then unused.
struct DestinationCase {
    const char* name;
    std::string head;
    std::optional<std::string> host;
    std::uint16_t port;
    std::string path;
};

class HttpRequestDestination : public testing::TestWithParam<DestinationCase> {};

// The head must parse cleanly first. The destination is then read from the parsed request line and
// fields.
TEST_P(HttpRequestDestination, ComesFromTheAbsoluteTargetOrTheHostField) {
    const auto& c = GetParam();
    HttpRequest request;
    ASSERT_EQ(request.append(c.head), Status::Ok);
    auto d = request.destination();
    ASSERT_EQ(d.has_value(), c.host.has_value());
    if (d) {
        EXPECT_EQ(d->host, *c.host);
        EXPECT_EQ(d->port, c.port);
        EXPECT_EQ(d->path, c.path);
    }
}

// An http target without a port gets 80. A target with a port but no path gets "/". The scheme
// matches regardless of case, and IPv6 brackets are stripped. An origin-form target takes host and
// port from Host. There is no destination for https, userinfo, a port above 65535, a '$' in the
// host, a missing Host, or CONNECT.
INSTANTIATE_TEST_SUITE_P(
    Heads, HttpRequestDestination,
    testing::Values(
        DestinationCase{"AbsoluteTarget", "GET http://example.test/a?b=1 HTTP/1.1\r\n\r\n",
                        "example.test", 80, "/a?b=1"},
        DestinationCase{"AddressWithPortAndNoPath", "GET http://127.0.0.1:8080 HTTP/1.1\r\n\r\n",
                        "127.0.0.1", 8080, "/"},
        DestinationCase{"UpperCaseSchemeAndIPv6", "GET HTTP://[::1]:81/x HTTP/1.1\r\n\r\n", "::1",
                        81, "/x"},
        DestinationCase{"HostField", "GET /p HTTP/1.1\r\nHost: origin.test:9000\r\n\r\n",
                        "origin.test", 9000, "/p"},
        DestinationCase{"NoHostAtAll", "GET /p HTTP/1.1\r\n\r\n", std::nullopt, 0, ""},
        DestinationCase{"Https", "GET https://example.test/ HTTP/1.1\r\n\r\n", std::nullopt, 0, ""},
        DestinationCase{"UserInfo", "GET http://user@example.test/ HTTP/1.1\r\n\r\n", std::nullopt,
                        0, ""},
        DestinationCase{"PortOutOfRange", "GET http://example.test:99999/ HTTP/1.1\r\n\r\n",
                        std::nullopt, 0, ""},
        DestinationCase{"BadHostCharacter", "GET http://exa$mple.test/ HTTP/1.1\r\n\r\n",
                        std::nullopt, 0, ""},
        DestinationCase{"Connect",
                        "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n",
                        std::nullopt, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The request line becomes origin-form (path and query) and a Host field built from the target
// follows it. setHeader replaces the first Connection field in place, keeping its lowercase
// spelling and position, and the second one is dropped. Content-Length and the body stay as they
// were.
TEST(HttpRequest, OriginFormKeepsFieldsAndBodyAndReplacesConnection) {
    HttpRequest request;
    request.append(
        "POST http://origin.test:81/login?x=1 HTTP/1.1\r\nUser-Agent: Velt Portal Agent\r\n"
        "connection: keep-alive\r\nContent-Length: 3\r\nConnection: Upgrade\r\n\r\nabc");
    request.setHeader("Connection", "close");
    EXPECT_EQ(request.serializeForOrigin(),
              "POST /login?x=1 HTTP/1.1\r\nHost: origin.test:81\r\n"
              "User-Agent: Velt Portal Agent\r\nconnection: close\r\nContent-Length: 3\r\n\r\nabc");
}

// The summary keeps only method, host:port and path. Query, Cookie, Authorization and body all
// stay out of it.
TEST(HttpRequest, DescriptionLeavesOutQueryFieldsAndBody) {
    HttpRequest request;
    request.append(
        "POST http://portal.test/login?token=SECRET1 HTTP/1.1\r\nCookie: SECRET2\r\n"
        "Authorization: Basic SECRET3\r\nContent-Length: 15\r\n\r\npassword=SECRET4");
    std::string text = request.describe();
    EXPECT_NE(text.find("POST portal.test:80 /login"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

// Each answer is HTTP/1.0 with an empty body and Connection: close. The first 13 characters cover
// "HTTP/1.0", a space, the code and a space.
TEST(HttpRequest, ErrorResponsesNameTheRefusal) {
    EXPECT_EQ(httpErrorResponse(Status::Malformed),
              "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(httpErrorResponse(Status::HeadTooLarge).substr(0, 13), "HTTP/1.0 431 ");
    EXPECT_EQ(httpErrorResponse(Status::BodyTooLarge).substr(0, 13), "HTTP/1.0 413 ");
}

}  // namespace
}  // namespace velt
