#pragma once
// The text encoding of an HTTP response body.

#include "plat/http.h"
#include "velt/text_encodings.h"

namespace velt {

// The encoding named by the response's charset (IANA name, case-insensitive); ISO Latin 1 when the
// response names none or one that is not among StringEncoding's.
StringEncoding contentEncoding(const plat::http::Response& response);

}  // namespace velt
