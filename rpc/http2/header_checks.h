// Checks that HTTP/2 (RFC 9113 section 8.2 and 8.3) applies to a header list
// received on a response stream. A failure makes the stream malformed: the
// returned text says what was wrong and becomes the call's description.
#pragma once

#include <optional>
#include <string>

#include "rpc/hpack/header_field.h"

namespace reedrpc::http2 {

// nullopt when the list is well-formed: lower-case token names, no
// connection-specific fields, a "te" of "trailers" only, values without NUL,
// CR or LF, and pseudo-fields (only ":status", at most once) before all
// regular fields.
std::optional<std::string> CheckResponseHeaders(const hpack::HeaderList& fields);

}  // namespace reedrpc::http2
