/*
 * Builds the POST request of the hosts API and checks its answer. request() makes the request and
 * fills in the version and the time-zone offset; the caller sets the other fields and then calls
 * populateBody() to turn them into the form body. On the answer, the base class parses the JSON
 * and hands an array to populateWithJSONArray(), which keeps or refuses the clusters.
 * initWithHTTPResponse() then refuses any answer that never reached that step.
 */
#include "velt/HostsURLRequest.h"

#include <fmt/format.h>

#include <ctime>

#include "velt/LegacyVeltURL.h"
#include "velt/bundle_version.h"
#include "velt/url_arguments.h"

namespace velt {

namespace {

// Used both for the request's time-out and by the constructor below, with the cache bypassed and
// no credentials.
constexpr plat::http::Seconds kHostsRequestTimeout{10.0};

}  // namespace

HostsURLRequest::HostsURLRequest(const plat::http::Url& url)
    : MutableClientAPIRequest(MutableClientAPIRequest::initPOSTWithURL(
          url, plat::http::CachePolicy::ReloadIgnoringLocalCacheData, kHostsRequestTimeout,
          std::nullopt)) {}

// Fails only when the API URL cannot be built from the service root setting.
std::optional<HostsURLRequest> HostsURLRequest::request() {
    const auto url = LegacyVeltURL::veltAPIURLWithVersion(2, "vpn/hosts/", std::nullopt);
    if (!url) {
        return std::nullopt;
    }
    HostsURLRequest request(*url);
    // The version and the offset are read once, here, so a later time-zone change does not reach
    // an already made request.
    request.version = build();
    request.utcoffset = static_cast<double>(standardUTCOffsetSeconds());
    return request;
}

// tzset() makes `timezone` follow the current TZ setting. For example, with central European time
// `timezone` is -3600, so the result is 3600, whether or not summer time is in force.
long standardUTCOffsetSeconds() {
    ::tzset();
    // `timezone` is the standard time's offset west of GMT, whatever daylight saving does now.
    return -::timezone;
}

void HostsURLRequest::populateBody() {
    // The map holds each field once and orders the fields by name.
    std::map<std::string, std::string, std::less<>> fields;
    if (version) {
        fields["version"] = *version;
    }
    if (email) {
        fields["email"] = *email;
    }
    if (regionCode && !regionCode->empty()) {
        fields["region"] = *regionCode;
    }
    if (lat) {
        fields["lat"] = fmt::format("{}", *lat);
    }
    if (lon) {
        fields["lon"] = fmt::format("{}", *lon);
    }
    if (utcoffset) {
        // The offset is sent as whole seconds, cut toward zero: 3600.0 becomes "3600".
        fields["utcoffset"] = fmt::format("{}", static_cast<long long>(*utcoffset));
    }
    body = URLQueryData(fields);
}

void HostsURLResponse::initWithHTTPResponse(std::optional<plat::http::Response> httpResponse,
                                            plat::http::Data data) {
    JSONURLResponse::initWithHTTPResponse(std::move(httpResponse), std::move(data));
    // populated_ stays false when the base class found no array (an object, or text that is not
    // JSON). A refusal made during population is kept as it is and not overwritten.
    if (!populated_ && !error_) {
        refuse("the answer is not a JSON array");
    }
}

void HostsURLResponse::refuse(const std::string& reason) {
    // A refused answer never keeps part of its clusters.
    clusters_.clear();
    error_ = plat::Error(
        kHostsAPIErrorDomain, kHostsAPIMalformedAnswer,
        {{plat::kLocalizedDescriptionKey, "The hosts API answer was refused: " + reason + "."}});
}

void HostsURLResponse::populateWithJSONArray(const plat::Value::Array& array) {
    populated_ = true;
    clusters_.clear();
    // One bad element refuses the whole answer, and the message names its index.
    for (std::size_t index = 0; index < array.size(); ++index) {
        const auto* object = array[index].asDict();
        const std::string* name = nullptr;
        const plat::Value::Array* hosts = nullptr;
        if (object != nullptr) {
            if (const auto it = object->find("name"); it != object->end()) {
                name = it->second.asString();
            }
            if (const auto it = object->find("hosts"); it != object->end()) {
                hosts = it->second.asArray();
            }
        }
        if (name == nullptr || hosts == nullptr) {
            refuse(
                fmt::format("cluster {} is not an object with a \"name\" text and a \"hosts\" "
                            "array",
                            index));
            return;
        }
        std::vector<std::string> names;
        for (const auto& host : *hosts) {
            const auto* text = host.asString();
            // Every host is checked, even those past the cap, so a bad 40th host still refuses the
            // answer. Of 40 good hosts only the first 32 are kept.
            if (text == nullptr || text->empty() || text->size() > kMaximumHostNameLength) {
                refuse(fmt::format("a host of cluster {} is not a host name", index));
                return;
            }
            if (names.size() < kMaximumHostsPerCluster) {
                names.push_back(*text);
            }
        }
        // Clusters past kMaximumClusters are still checked above but only counted. With 70 good
        // clusters, 64 are kept and droppedClusters_ grows by 6.
        if (clusters_.size() < kMaximumClusters) {
            clusters_.emplace_back(*name, std::move(names));
        } else {
            ++droppedClusters_;
        }
    }
}

}  // namespace velt
