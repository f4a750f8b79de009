// Quote(): UTF-8 decoding, the test of what prints as it is, and the
// escapes; quote.h gives the rules.
#include "rpc/base/quote.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

namespace reedrpc {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none;
// sets *cp to its code point.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n;
  uint32_t v;
  // The second byte's range shuts out overlong forms (after E0 and F0),
  // surrogates (after ED) and code points past U+10FFFF (after F4).
  uint8_t lo = 0x80, hi = 0xbf;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    n = 2, v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, v = c & 0x0f;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, v = c & 0x07;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    uint8_t t = b(i + k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xbf)) return 0;
    v = (v << 6) | (t & 0x3f);
  }
  *cp = v;
  return n;
}

#include "rpc/base/graphic_table.inc"

// Whether a code point is printed as it is: a graphic character (a letter,
// mark, number, punctuation or symbol) or the ASCII space.
bool IsPrintable(uint32_t cp) {
  if (cp == ' ') return true;
  // A binary search of the sorted, disjoint [first, last] ranges.
  size_t lo = 0, hi = std::size(kGraphicRanges);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (cp < kGraphicRanges[mid][0]) {
      hi = mid;
    } else if (cp > kGraphicRanges[mid][1]) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

void AppendEscaped(std::string& out, uint32_t cp) {
  char buf[16];
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (cp < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", cp);
  } else if (cp <= 0xffff) {
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", cp);
  }
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      // Not UTF-8: this one byte is escaped, and decoding goes on after it.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<uint8_t>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (cp != '"' && cp != '\\' && IsPrintable(cp)) {
      out.append(s.substr(i, n));
    } else {
      AppendEscaped(out, cp);
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace reedrpc
