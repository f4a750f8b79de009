/*
 * Checks the header fields of a response against HTTP/2's rules in one pass, in the order
 * received, and returns a text for the first field that breaks one, or nullopt. Two flags carry
 * what depends on earlier fields: whether a regular field has come, after which pseudo fields are
 * refused, and whether ":status" has.
 */
#include "rpc/http2/header_checks.h"

#include <string_view>

#include "rpc/base/quote.h"

namespace reedrpc::http2 {
namespace {

// tchar of RFC 9110 5.6.2, less the upper-case letters that HTTP/2 forbids.
bool IsLowerTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// These fields describe a single HTTP/1.1 connection, and HTTP/2 treats a message that has them as
// malformed.
bool IsConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

}  // namespace

std::optional<std::string> CheckResponseHeaders(const hpack::HeaderList& fields) {
  bool seen_regular = false;
  bool seen_status = false;
  for (const auto& f : fields) {
    std::string_view name = f.name;
    // Must come first, since name[0] is read below.
    if (name.empty()) return "invalid header field name \"\"";
    // The length 3 is given because the set starts with a NUL; without it the view would be empty
    // and match nothing. Pseudo fields pass through this check too.
    if (f.value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return "invalid header field value for " + Quote(name);
    }
    if (name[0] == ':') {
      if (seen_regular) return "pseudo header field " + Quote(name) + " after regular fields";
      if (name != ":status") return "invalid pseudo header field " + Quote(name) + " in a response";
      if (seen_status) return "duplicate pseudo header field \":status\"";
      seen_status = true;
      // Skips the name check below, which would refuse the colon.
      continue;
    }
    seen_regular = true;
    // "Content-Type" fails here on its capital C, so the comparisons below need only lower-case
    // names.
    for (unsigned char c : name) {
      if (!IsLowerTokenChar(c)) return "invalid header field name " + Quote(name);
    }
    if (IsConnectionSpecific(name)) return "connection-specific header field " + Quote(name);
    if (name == "te" && f.value != "trailers") return "invalid value of header field \"te\"";
  }
  return std::nullopt;
}

}  // namespace reedrpc::http2
