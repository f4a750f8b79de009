// The text forms of the values a call puts on the wire and reads back;
// each function's rule is in wire_values.h.
#include "rpc/call/wire_values.h"

#include <limits>

#include "rpc/base/quote.h"

namespace reedrpc::call {

std::string EncodeTimeout(int64_t nanos) {
  struct Unit {
    int64_t size;
    char letter;
  };
  static constexpr Unit kUnits[] = {
      {1, 'n'}, {1000, 'u'}, {1000000, 'm'}, {1000000000, 'S'}, {60000000000, 'M'}};
  for (const Unit& u : kUnits) {
    int64_t value = nanos / u.size + (nanos % u.size != 0);
    if (value <= 99999999) return std::to_string(value) + u.letter;
  }
  int64_t hours = nanos / 3600000000000 + (nanos % 3600000000000 != 0);
  return std::to_string(hours) + "H";
}

std::string DecodeGrpcMessage(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string EncodeBinaryHeader(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

namespace {

// The value of one base64 character; -1 for one outside the alphabet.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The characters before the padding: a value whose length is a multiple of
// 4 may end in up to two '='.
size_t UnpaddedLength(std::string_view s) {
  size_t n = s.size();
  if (n % 4 != 0) return n;
  if (n > 0 && s[n - 1] == '=') --n;
  if (n > 0 && s[n - 1] == '=' && n == s.size() - 1) --n;
  return n;
}

// The error of a value that stops being base64 at byte `at`.
Error IllegalBase64(size_t at) {
  return Error::Plain("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

Result<std::string> DecodeBinaryHeader(std::string_view s) {
  size_t data_len = UnpaddedLength(s);
  if (data_len % 4 == 1) return IllegalBase64(data_len);  // one character alone holds no byte
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int v = Base64Value(s[i]);
    if (v < 0) return IllegalBase64(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A padded value must be padded to exactly the length of its last quantum.
  size_t padding = s.size() - data_len;
  if (padding > 0 && (data_len % 4) + padding != 4) return IllegalBase64(data_len);
  return out;
}

namespace {

// The magnitude that `digits` spell, or nullopt when one is not a decimal
// digit. Past the bound, which lets the magnitude of INT32_MIN through, it
// stops growing (`overflow` set), but the digits are still checked, so that
// "99999999999x" is a syntax error.
std::optional<int64_t> Magnitude(std::string_view digits, bool& overflow) {
  int64_t v = 0;
  overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (!overflow) {
      v = v * 10 + (c - '0');
      if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) overflow = true;
    }
  }
  return v;
}

}  // namespace

std::variant<int32_t, std::string> ParseInt32(std::string_view s) {
  auto fail = [&](const char* why) {
    return std::variant<int32_t, std::string>(std::in_place_index<1>,
                                              "parsing " + Quote(s) + ": " + why);
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool overflow = false;
  std::optional<int64_t> magnitude = Magnitude(digits, overflow);
  if (digits.empty() || !magnitude) return fail("invalid syntax");
  int64_t v = negative ? -*magnitude : *magnitude;
  if (overflow || v > std::numeric_limits<int32_t>::max() ||
      v < std::numeric_limits<int32_t>::min()) {
    return fail("value out of range");
  }
  return static_cast<int32_t>(v);
}

namespace {

// The standard reason phrases, by status code.
struct Reason {
  int code;
  std::string_view phrase;
};
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view ReasonPhrase(int code) {
  for (const Reason& r : kReasons) {
    if (r.code == code) return r.phrase;
  }
  return "";
}

}  // namespace reedrpc::call
