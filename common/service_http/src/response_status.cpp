/*
 * Classifies status codes by their hundreds digit, and every predicate compares statusGroup with
 * one class number.
 */
#include "velt/response_status.h"

namespace velt {

int statusGroup(const plat::http::Response& response) {
    const auto status = response.statusCode;
    // Codes outside 100-599, such as 99 or 600, belong to no class; 404 / 100 gives 4.
    if (status < 100 || status > 599) {
        return 0;
    }
    return static_cast<int>(status / 100);
}

bool isInformational(const plat::http::Response& response) {
    return statusGroup(response) == 1;
}
bool isSuccess(const plat::http::Response& response) {
    return statusGroup(response) == 2;
}
bool isRedirect(const plat::http::Response& response) {
    return statusGroup(response) == 3;
}
bool isClientError(const plat::http::Response& response) {
    return statusGroup(response) == 4;
}
bool isServerError(const plat::http::Response& response) {
    return statusGroup(response) == 5;
}

}  // namespace velt
