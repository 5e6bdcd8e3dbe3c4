#pragma once
// Status classes of an HTTP response.

#include "plat/http.h"

namespace velt {

// 1 for 100-199, 2 for 200-299, 3 for 300-399, 4 for 400-499, 5 for 500-599, 0 otherwise.
int statusGroup(const plat::http::Response& response);
bool isInformational(const plat::http::Response& response);
bool isSuccess(const plat::http::Response& response);
bool isRedirect(const plat::http::Response& response);
bool isClientError(const plat::http::Response& response);
bool isServerError(const plat::http::Response& response);

}  // namespace velt
