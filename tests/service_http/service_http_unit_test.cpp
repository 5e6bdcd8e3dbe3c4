// URL builder, response objects, status and encoding helpers, and the API request; no network.

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "velt/LegacyVeltURL.h"
#include "velt/MutableClientAPIRequest.h"
#include "velt/SimpleHTTPResponse.h"
#include "velt/SimpleHTTPSession.h"
#include "velt/VeltErrors.h"
#include "velt/response_encoding.h"
#include "velt/response_status.h"
#include "velt/session_configuration.h"

namespace velt {
namespace {

plat::http::Data bytes(std::string_view text) {
    // Turns text into the raw byte buffer used as a response body.
    return plat::http::Data(text.begin(), text.end());
}

// Builds a response at a fixed URL with the given status. An empty content type leaves the header
// out entirely, which the encoding tests use to cover a missing charset.
plat::http::Response response(std::int64_t status, std::string contentType = "application/json") {
    plat::http::Response r;
    r.statusCode = status;
    r.url = "https://app.quillon.example/api/x";
    if (!contentType.empty()) {
        r.headers["Content-Type"] = std::move(contentType);
    }
    return r;
}

// Keeps VELT_SERVICE_ROOT as it was around each test.
class ServiceRootTest : public ::testing::Test {
  protected:
    // Saves any existing value and then clears it, so each test starts from the built-in default
    // root.
    void SetUp() override {
        if (const char* v = std::getenv("VELT_SERVICE_ROOT")) {
            saved_ = v;
        }
        ::unsetenv("VELT_SERVICE_ROOT");
    }
    void TearDown() override {
        // Restores the saved value, or leaves the variable unset if there was none, so tests don't
        // leak settings into one another.
        if (saved_) {
            ::setenv("VELT_SERVICE_ROOT", saved_->c_str(), 1);
        } else {
            ::unsetenv("VELT_SERVICE_ROOT");
        }
    }

  private:
    // Stays empty when the variable was not set before the test.
    std::optional<std::string> saved_;
};

TEST_F(ServiceRootTest, TheVersionedAddressCarriesVersionPathQueryAndAnchor) {
    // With the variable cleared the default root is used, and version 2 becomes the "/api/v2/"
    // path prefix.
    auto url = LegacyVeltURL::veltAPIURLWithVersion(2, "devices", LegacyVeltURL::Query{{"a", "b"}},
                                                    std::string("top"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), "app.quillon.example");
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->path(), "/api/v2/devices");
    EXPECT_EQ(url->query(), "a=b");
    EXPECT_EQ(url->fragment(), "top");
    EXPECT_EQ(url->string(), "https://app.quillon.example/api/v2/devices?a=b#top");
}

TEST_F(ServiceRootTest, TheUnversionedFormsLeaveOutWhatIsNotGiven) {
    // When the query and anchor are left out, the string has no '?' or '#'.
    EXPECT_EQ(LegacyVeltURL::veltAPIURLWithPath("client/status")->string(),
              "https://app.quillon.example/api/client/status");
    EXPECT_EQ(LegacyVeltURL::veltAPIURLWithVersion(7, "x", std::nullopt)->string(),
              "https://app.quillon.example/api/v7/x");
    // The query string escapes its keys and values.
    EXPECT_EQ(
        LegacyVeltURL::veltAPIURLWithPath("p", LegacyVeltURL::Query{{"e", "a&b=c"}}, std::nullopt)
            ->query(),
        "e=a%26b%3Dc");
}

// A space in the path or the anchor makes URL parsing fail, and the builder returns nothing rather
// than escaping it.
TEST_F(ServiceRootTest, AnAnchorOrPathThatIsNotAUrlGivesNone) {
    EXPECT_FALSE(LegacyVeltURL::veltAPIURLWithPath("a b"));
    EXPECT_FALSE(LegacyVeltURL::veltAPIURLWithPath("a", std::nullopt, std::string("an anchor")));
}

TEST_F(ServiceRootTest, TheServiceRootIsASetting) {
    ::setenv("VELT_SERVICE_ROOT", "https://127.0.0.1:4443", 1);
    EXPECT_EQ(serviceRootURL()->string(), "https://127.0.0.1:4443/");
    EXPECT_EQ(LegacyVeltURL::veltAPIURLWithPath("x")->string(), "https://127.0.0.1:4443/api/x");
    // An unparseable string, an ftp root and a relative path all yield no root and no API URL.
    for (const char* bad : {"not a url", "ftp://127.0.0.1/", "relative/"}) {
        ::setenv("VELT_SERVICE_ROOT", bad, 1);
        EXPECT_FALSE(serviceRootURL()) << bad;
        EXPECT_FALSE(LegacyVeltURL::veltAPIURLWithPath("x")) << bad;
    }
}

struct NetworkIDCase {
    const char* name;
    std::string id;
    const char* path;  // nullptr: refused
};

// Inherits the save and restore of the root, so every case is checked against the default host.
class AnchorURLTest : public ServiceRootTest,
                      public ::testing::WithParamInterface<NetworkIDCase> {};

// isServiceNetworkID and the URL builder must agree: an ID is accepted exactly when it yields an
// anchor path.
TEST_P(AnchorURLTest, OnlyServiceIdsMakeAnAnchorAddress) {
    const auto& c = GetParam();
    auto url = LegacyVeltURL::anchorVerificationURLForNetworkID(c.id);
    EXPECT_EQ(isServiceNetworkID(c.id), c.path != nullptr);
    if (c.path == nullptr) {
        EXPECT_FALSE(url) << url->string();
    } else {
        ASSERT_TRUE(url);
        EXPECT_EQ(url->host(), "app.quillon.example");
        EXPECT_EQ(url->path(), c.path);
        EXPECT_FALSE(url->query());
        EXPECT_FALSE(url->fragment());
    }
}

// The accepted IDs use letters, digits, dashes and underscores up to 64 characters. Length 65,
// empty, dots, separators, escapes, blanks, URLs and non-ASCII bytes are all refused, so an ID
// never leaves its single path segment.
INSTANTIATE_TEST_SUITE_P(
    Ids, AnchorURLTest,
    ::testing::Values(
        NetworkIDCase{"Digits", "42", "/api/client/networks/42/anchor.cer"},
        NetworkIDCase{"Letters", "abc", "/api/client/networks/abc/anchor.cer"},
        NetworkIDCase{"DashAndUnderscore", "Net_1-b", "/api/client/networks/Net_1-b/anchor.cer"},
        NetworkIDCase{
            "SixtyFour", std::string(64, 'a'),
            "/api/client/networks/"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/anchor.cer"},
        NetworkIDCase{"SixtyFive", std::string(65, 'a'), nullptr},
        NetworkIDCase{"Empty", "", nullptr}, NetworkIDCase{"DotDot", "..", nullptr},
        NetworkIDCase{"Traversal", "../../other", nullptr},
        NetworkIDCase{"Slash", "42/evil", nullptr}, NetworkIDCase{"Query", "42?x=1", nullptr},
        NetworkIDCase{"Fragment", "42#x", nullptr}, NetworkIDCase{"Blank", "4 2", nullptr},
        NetworkIDCase{"Escaped", "%2e%2e", nullptr},
        NetworkIDCase{"AbsoluteUrl", "https://evil.example/x", nullptr},
        NetworkIDCase{"NonAscii", "n\xc3\xa9t", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
    std::int64_t status;
    int group;
};

class StatusGroupTest : public ::testing::TestWithParam<StatusCase> {};

// The group is status divided by 100 for 100 through 599, and 0 outside that range. So 404 gives
// 4, while 99 and 600 give 0, and each is-predicate is true only for its own group.
TEST_P(StatusGroupTest, GroupsByHundreds) {
    const auto& c = GetParam();
    const auto r = response(c.status);
    EXPECT_EQ(statusGroup(r), c.group);
    EXPECT_EQ(isInformational(r), c.group == 1);
    EXPECT_EQ(isSuccess(r), c.group == 2);
    EXPECT_EQ(isRedirect(r), c.group == 3);
    EXPECT_EQ(isClientError(r), c.group == 4);
    EXPECT_EQ(isServerError(r), c.group == 5);
    EXPECT_EQ(SimpleHTTPResponse::isResponseSuccess(r), c.group == 2);
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusGroupTest,
                         ::testing::Values(StatusCase{0, 0}, StatusCase{99, 0}, StatusCase{100, 1},
                                           StatusCase{199, 1}, StatusCase{200, 2},
                                           StatusCase{299, 2}, StatusCase{300, 3},
                                           StatusCase{404, 4}, StatusCase{599, 5},
                                           StatusCase{600, 0}));

TEST(ResponseSuccessTest, NoResponseIsNeverSuccessful) {
    // An absent response counts as failure, whatever a status would have said.
    EXPECT_FALSE(SimpleHTTPResponse::isResponseSuccess(std::nullopt));
}

struct EncodingCase {
    const char* contentType;
    StringEncoding encoding;
};

class ContentEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

// The charset parameter is matched without regard to case and may be quoted. A missing or unknown
// charset falls back to Latin 1, the same as when there is no parameter.
TEST_P(ContentEncodingTest, MapsTheCharsetWithLatin1AsFallback) {
    EXPECT_EQ(contentEncoding(response(200, GetParam().contentType)), GetParam().encoding);
}

INSTANTIATE_TEST_SUITE_P(
    Charsets, ContentEncodingTest,
    ::testing::Values(
        EncodingCase{"", StringEncoding::ISOLatin1},
        EncodingCase{"application/json", StringEncoding::ISOLatin1},
        EncodingCase{"text/plain; charset=UTF-8", StringEncoding::UTF8},
        EncodingCase{"text/plain; charset=\"us-ascii\"", StringEncoding::ASCII},
        EncodingCase{"text/plain; charset=Windows-1252", StringEncoding::WindowsCP1252},
        EncodingCase{"text/plain; charset=utf-16le", StringEncoding::UTF16LittleEndian},
        EncodingCase{"text/plain; charset=x-klingon", StringEncoding::ISOLatin1}));

struct ErrorsCase {
    const char* name;
    const char* body;
    // Empty means the response reports no errors member.
    std::optional<plat::Value> errors;
};

class ErrorsMemberTest : public ::testing::TestWithParam<ErrorsCase> {};

// errors is set only when the body parses as a JSON object with a non-null "errors" member. data
// keeps the raw body in every case, and a 200 counts as success even when errors are present.
TEST_P(ErrorsMemberTest, TakesANonNullErrorsMemberOfAJsonObject) {
    auto object =
        SimpleHTTPResponse::responseWithHTTPResponse(response(200), bytes(GetParam().body));
    EXPECT_EQ(object->errors(), GetParam().errors);
    EXPECT_EQ(object->data(), bytes(GetParam().body));
    EXPECT_TRUE(object->responseSuccess());
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ErrorsMemberTest,
    ::testing::Values(
        ErrorsCase{"Absent", R"({"a":1})", std::nullopt},
        ErrorsCase{"Null", R"({"errors":null})", std::nullopt},
        ErrorsCase{"Array", R"([{"errors":"x"}])", std::nullopt},
        ErrorsCase{"NotJson", "<html>", std::nullopt}, ErrorsCase{"Empty", "", std::nullopt},
        ErrorsCase{"Text", R"({"errors":"bad"})", plat::Value("bad")},
        ErrorsCase{"Object", R"({"errors":{"email":["taken"]}})",
                   plat::Value(plat::Value::Dict{
                       {"email", plat::Value(plat::Value::Array{plat::Value("taken")})}})},
        // Member names our own value codec treats as tags are plain names here.
        ErrorsCase{"DataKeyedObject", R"({"errors":{"$data":"AA=="}})",
                   plat::Value(plat::Value::Dict{{"$data", plat::Value("AA==")}})},
        ErrorsCase{"DateKeyedObject", R"({"errors":{"$date":5}})",
                   plat::Value(plat::Value::Dict{{"$date", plat::Value(5)}})},
        ErrorsCase{"DictKeyedObject", R"({"errors":{"$dict":{"a":1}}})",
                   plat::Value(plat::Value::Dict{
                       {"$dict", plat::Value(plat::Value::Dict{{"a", plat::Value(1)}})}})},
        ErrorsCase{"DictKeyedBody", R"({"$dict":{"errors":"bad"}})", std::nullopt},
        ErrorsCase{"DataKeyedBody", R"({"$data":"AA=="})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorWithHTTPResponseTest, CarriesTheStatusAndTheResponse) {
    // The error uses the "HTTP" domain with the status as its code, and stores the response as a
    // value under HTTPErrorResponseKey. The body is not included.
    auto error = SimpleHTTPResponse::errorWithHTTPResponse(response(404), bytes("ignored"));
    EXPECT_EQ(error.domain(), "HTTP");
    EXPECT_EQ(error.code(), 404);
    EXPECT_TRUE(isHttpStatus(error, 404));
    const auto* carried = error.userInfo().find(HTTPErrorResponseKey) != error.userInfo().end()
                              ? &error.userInfo().find(HTTPErrorResponseKey)->second
                              : nullptr;
    ASSERT_NE(carried, nullptr);
    // The stored value converts back into a response with the same status.
    auto back = plat::http::Response::fromValue(*carried);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->statusCode, 404);

    // Without a response the code is 0 and userInfo holds nothing.
    auto none = SimpleHTTPResponse::errorWithHTTPResponse(std::nullopt, {});
    EXPECT_EQ(none.domain(), "HTTP");
    EXPECT_EQ(none.code(), 0);
    EXPECT_TRUE(none.userInfo().empty());
}

TEST(ResponseWithHttpResponseTest, FillsOnlyAnEmptyOutErrorAndAlwaysMakesTheObject) {
    auto cls = ResponseClass::of<SimpleHTTPResponse>();
    std::optional<plat::Error> error;
    // A failing status fills an empty out-error with that status. The response object is still
    // made, with empty data because there is no body.
    auto object =
        SimpleHTTPSession::responseWithHttpResponse(response(500), std::nullopt, cls, &error);
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->data().empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 500);

    // An error that is already set, here a preset transport error, must come back unchanged.
    std::optional<plat::Error> transport = plat::Error("NSURLErrorDomain", -1004);
    object =
        SimpleHTTPSession::responseWithHttpResponse(std::nullopt, std::nullopt, cls, &transport);
    EXPECT_FALSE(object->httpResponse());
    EXPECT_EQ(transport->code(), -1004);

    std::optional<plat::Error> none;
    // A success status leaves the out-error empty.
    SimpleHTTPSession::responseWithHttpResponse(response(201), bytes("{}"), cls, &none);
    EXPECT_FALSE(none);
    // A null out-pointer is accepted, and the object is still returned.
    EXPECT_TRUE(
        SimpleHTTPSession::responseWithHttpResponse(response(404), bytes(""), cls, nullptr));
}

// Records which hook a JSON body reached.
class RecordingJSONResponse : public JSONURLResponse {
  public:
    // Filled only if the body reached the object hook.
    std::optional<plat::Value::Dict> object;
    // Filled only if the body reached the array hook.
    std::optional<plat::Value::Array> array;

  protected:
    void populateWithJSONObject(const plat::Value::Dict& o) override { object = o; }
    void populateWithJSONArray(const plat::Value::Array& a) override { array = a; }
};

// Builds the response through ResponseClass so the subclass hooks run, then downcasts it to read
// what was recorded.
std::shared_ptr<RecordingJSONResponse> makeJSON(plat::http::Response r, std::string_view body) {
    auto object = ResponseClass::of<RecordingJSONResponse>().responseWithHTTPResponse(std::move(r),
                                                                                      bytes(body));
    return std::dynamic_pointer_cast<RecordingJSONResponse>(object);
}

TEST(JSONURLResponseTest, HandsObjectsAndArraysToTheirHooksAndNothingElse) {
    // An object body goes to the object hook alone.
    auto o = makeJSON(response(200), R"({"hosts":["a"]})");
    ASSERT_TRUE(o && o->object);
    EXPECT_FALSE(o->array);
    EXPECT_EQ(*o->object->at("hosts").asArray(), plat::Value::Array{plat::Value("a")});

    auto a = makeJSON(response(200), R"([1,2])");
    ASSERT_TRUE(a->array);
    EXPECT_FALSE(a->object);
    EXPECT_EQ(a->array->size(), 2u);

    // A one-member object keyed like a tag of our own value codec is still that object.
    const std::pair<const char*, const char*> tagLike[] = {{R"({"$data":"AA=="})", "$data"},
                                                           {R"({"$date":5})", "$date"},
                                                           {R"({"$dict":{"a":1}})", "$dict"}};
    for (const auto& [body, key] : tagLike) {
        // Each body must arrive as a one-member object that still holds its key, rather than being
        // read as an encoded value.
        auto t = makeJSON(response(200), body);
        ASSERT_TRUE(t->object) << body;
        EXPECT_EQ(t->object->size(), 1u) << body;
        EXPECT_TRUE(t->object->find(key) != t->object->end()) << body;
    }

    // Scalars, text that is not JSON and empty bodies reach neither hook.
    for (const char* other : {"7", "\"text\"", "not json", ""}) {
        auto n = makeJSON(response(200), other);
        EXPECT_FALSE(n->object) << other;
        EXPECT_FALSE(n->array) << other;
    }
}

TEST(JSONURLResponseTest, DecodesTheBodyInTheResponsesCharset) {
    // "é" as one Latin-1 byte: read as Latin 1 when no charset is named.
    auto latin = makeJSON(response(200, "application/json"), "{\"name\":\"caf\xe9\"}");
    ASSERT_TRUE(latin->object);
    // Decoded text comes out as UTF-8, so the Latin-1 byte E9 becomes the two bytes C3 A9.
    EXPECT_EQ(*latin->object->at("name").asString(), "caf\xc3\xa9");

    // The same text in UTF-16LE when the charset says so.
    const std::u16string source = u"{\"name\":\"caf\u00e9\"}";
    // Builds little-endian UTF-16 by hand, low byte first then high byte for each code unit, so
    // U+00E9 becomes E9 00.
    std::string utf16;
    for (char16_t c : source) {
        utf16.push_back(static_cast<char>(c & 0xff));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    auto wide = makeJSON(response(200, "application/json; charset=utf-16le"), utf16);
    ASSERT_TRUE(wide->object);
    EXPECT_EQ(*wide->object->at("name").asString(), "caf\xc3\xa9");
}

struct RequestCase {
    const char* name;
    // Factory under test, called with the URL and the credentials.
    MutableClientAPIRequest (*make)(const plat::http::Url&,
                                    const std::optional<ClientAPICredentials>&);
    const char* method;
};

class ClientAPIRequestTest : public ::testing::TestWithParam<RequestCase> {};

// Every factory sets the form content type and Basic authentication from the device and token
// joined by a colon, and keeps the default timeout.
TEST_P(ClientAPIRequestTest, SetsMethodFormTypeAndBasicAuthentication) {
    const auto url = *plat::http::Url::parse("https://app.quillon.example/api/devices");
    auto request = GetParam().make(url, ClientAPICredentials{"dev1", "tok"});
    EXPECT_EQ(request.method, GetParam().method);
    EXPECT_EQ(request.url, url.string());
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded");
    // base64("dev1:tok")
    EXPECT_EQ(request.valueForHTTPHeaderField("Authorization"), "Basic ZGV2MTp0b2s=");
    EXPECT_EQ(request.timeoutInterval, plat::http::kDefaultTimeoutInterval);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ClientAPIRequestTest,
    ::testing::Values(RequestCase{"GET", &MutableClientAPIRequest::initGETWithURL, "GET"},
                      RequestCase{"POST", &MutableClientAPIRequest::initPOSTWithURL, "POST"},
                      RequestCase{"DELETE", &MutableClientAPIRequest::initDELETEWithURL, "DELETE"},
                      RequestCase{"Plain",
                                  [](const plat::http::Url& u,
                                     const std::optional<ClientAPICredentials>& c) {
                                      // The plain constructor defaults to GET.
                                      return MutableClientAPIRequest(u, c);
                                  },
                                  "GET"}),
    [](const auto& info) { return std::string(info.param.name); });

// Authorization is added only when both the device and the token are present, while the content
// type is set regardless.
TEST(ClientAPIRequestCredentialsTest, MissingPartsAddNoAuthentication) {
    const auto url = *plat::http::Url::parse("https://app.quillon.example/api/devices");
    for (const auto& credentials :
         {std::optional<ClientAPICredentials>{}, std::optional(ClientAPICredentials{"dev", {}}),
          std::optional(ClientAPICredentials{{}, "tok"})}) {
        MutableClientAPIRequest request(url, credentials);
        EXPECT_FALSE(request.valueForHTTPHeaderField("Authorization"));
        EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"),
                  "application/x-www-form-urlencoded");
    }
    // This overload takes the cache policy and the timeout explicitly instead of the defaults.
    auto timed = MutableClientAPIRequest::initPOSTWithURL(
        url, plat::http::CachePolicy::ReloadIgnoringLocalCacheData, plat::http::Seconds(5),
        std::nullopt);
    EXPECT_EQ(timed.method, "POST");
    EXPECT_EQ(timed.cachePolicy, plat::http::CachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(timed.timeoutInterval, plat::http::Seconds(5));
}

TEST(VeltConfigurationTest, AddsTheApiVersionHeader) {
    // The version header is added by this configuration. The default session configuration has no
    // extra headers, so the header does not come from a global default.
    auto configuration = veltConfiguration();
    EXPECT_EQ(plat::http::valueForHeader(configuration.additionalHeaders, "X-Velt-API-Version"),
              "7554-45-80");
    EXPECT_TRUE(plat::http::Configuration::defaultSessionConfiguration().additionalHeaders.empty());
}

}  // namespace
}  // namespace velt
