#pragma once
// The request and the response of the service's hosts API.
//
// Request: POST to "<API root>v2/vpn/hosts/" (LegacyVeltURL), form content type, no credentials,
// time-out 10 s, no cache. Its body is the form query string of the fields that are set:
// "version" (the running program's bundle version), "email", "region" (only when not empty),
// "lat", "lon" and "utcoffset" (the time zone's standard offset from GMT in seconds). Version and
// offset are taken when the request is made.
//
// Response: a JSON array of {"name": string, "hosts": [string, ...]} objects, one cluster each, in
// order. An answer of any other shape is refused with an error of kHostsAPIErrorDomain that says
// what is wrong, and no clusters; clusters beyond kMaximumClusters and hosts beyond
// kMaximumHostsPerCluster are left out (counted in droppedClusters()). Plain values.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "velt/MutableClientAPIRequest.h"
#include "velt/SimpleHTTPResponse.h"
#include "velt/VPNCluster.h"

namespace velt {

inline constexpr const char* kHostsAPIErrorDomain = "VPNHostFinder";
// The answer is not an array of clusters.
inline constexpr std::int64_t kHostsAPIMalformedAnswer = 1;

// Bounds of what an answer may make the finder do.
inline constexpr std::size_t kMaximumClusters = 64;
inline constexpr std::size_t kMaximumHostsPerCluster = 32;
// Longest host name (DNS's limit); a longer one makes the answer malformed.
inline constexpr std::size_t kMaximumHostNameLength = 253;
// Largest answer body read.
inline constexpr std::size_t kMaximumHostsAnswerSize = 4 * 1024 * 1024;

class HostsURLRequest : public MutableClientAPIRequest {
  public:
    // nullopt when the service root setting is not a valid URL.
    static std::optional<HostsURLRequest> request();

    // Writes the body from the fields.
    void populateBody();

    std::optional<std::string> version;
    std::optional<std::string> email;
    std::optional<std::string> regionCode;
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<double> utcoffset;

  private:
    explicit HostsURLRequest(const plat::http::Url& url);
};

// The offset of the system time zone's standard time from GMT, in seconds (east positive).
long standardUTCOffsetSeconds();

class HostsURLResponse : public JSONURLResponse {
  public:
    void initWithHTTPResponse(std::optional<plat::http::Response> httpResponse,
                              plat::http::Data data) override;

    const std::vector<VPNCluster>& clusters() const { return clusters_; }
    // Why the answer was refused; nullopt for a usable answer.
    const std::optional<plat::Error>& error() const { return error_; }
    // Clusters of the answer left out beyond kMaximumClusters.
    std::size_t droppedClusters() const { return droppedClusters_; }

  protected:
    void populateWithJSONArray(const plat::Value::Array& array) override;

  private:
    void refuse(const std::string& reason);

    std::vector<VPNCluster> clusters_;
    std::optional<plat::Error> error_;
    std::size_t droppedClusters_ = 0;
    bool populated_ = false;
};

}  // namespace velt
