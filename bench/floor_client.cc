// The floor for a whole run: what `cli pig` does with the fewest system
// calls a client can get away with. One thread, one socket, the connection
// preface, SETTINGS and the first call in one write, the second call (with
// the SETTINGS ACK) in another, the GOAWAY in a third. It checks nothing it
// need not: no HPACK decoding (the calls' statuses are not read), no flow
// control (the answers are small). A yardstick, not a client.
//   floor_client <game>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace {

void Frame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream, const std::string& p) {
  uint32_t n = static_cast<uint32_t>(p.size());
  char h[9] = {static_cast<char>(n >> 16),
               static_cast<char>(n >> 8),
               static_cast<char>(n),
               static_cast<char>(type),
               static_cast<char>(flags),
               static_cast<char>(stream >> 24),
               static_cast<char>(stream >> 16),
               static_cast<char>(stream >> 8),
               static_cast<char>(stream)};
  out.append(h, 9);
  out += p;
}

std::string Str(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }

// The request headers as HPACK without Huffman or indexing; every length
// here is under 127.
void Call(std::string& out, uint32_t stream, const std::string& method, const std::string& value) {
  std::string block = "\x83\x86";  // :method POST, :scheme http
  block += "\x04" + Str("/reedparlor.v1.GameManager/" + method);
  block += "\x01" + Str("localhost:50051");
  block += std::string("\x0f\x10", 2) + Str("application/grpc");
  block += std::string("\x0f\x2b", 2) + Str("floor/1");
  block += std::string(1, '\0') + Str("te") + Str("trailers");
  Frame(out, 1, 4, stream, block);
  std::string msg = "\x0a" + Str(value);
  std::string framed(4, '\0');
  framed += static_cast<char>(msg.size());
  Frame(out, 0, 1, stream, framed + msg);
}

struct Reader {
  int fd;
  std::string in;
  std::string acks;  // SETTINGS and PING answers for the next write

  // Reads until `stream` ends; gives its message (field 1) or nothing.
  std::optional<std::string> Until(uint32_t stream) {
    std::string message;
    for (;;) {
      while (in.size() >= 9) {
        auto* b = reinterpret_cast<const uint8_t*>(in.data());
        uint32_t len = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
        if (in.size() < 9 + len) break;
        uint8_t type = b[3], flags = b[4];
        uint32_t id =
            ((uint32_t{b[5]} << 24) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 8) | b[8]) &
            0x7fffffff;
        std::string payload = in.substr(9, len);
        in.erase(0, 9 + len);
        if (type == 4 && !(flags & 1)) Frame(acks, 4, 1, 0, "");
        if (type == 6 && !(flags & 1)) Frame(acks, 6, 1, 0, payload);
        if (id != stream) continue;
        if (type == 0) message += payload;
        if ((type == 0 || type == 1) && (flags & 1)) {
          // 5-byte prefix, tag 0x0a, one-byte length, the text.
          if (message.size() < 7) return std::nullopt;
          return message.substr(7, static_cast<uint8_t>(message[6]));
        }
      }
      char buf[16384];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      in.append(buf, static_cast<size_t>(n));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: cli <game> (highlow|pig)\n");
    return 0;
  }
  ssize_t w = write(1, "here\n", 5);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo("localhost", "50051", &hints, &res) != 0) return 2;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return 2;

  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  Frame(out, 4, 0, 0, "");
  Call(out, 1, "CreateGame", argv[1]);
  w = write(fd, out.data(), out.size());
  Reader r{fd, {}, {}};
  auto id = r.Until(1);
  if (!id) return 2;
  out = r.acks;
  r.acks.clear();
  Call(out, 3, "PlayOnce", *id);
  w = write(fd, out.data(), out.size());
  auto outcome = r.Until(3);
  if (!outcome) return 2;
  std::string line = "[" + *id + "] " + *outcome + "\n";
  w = write(1, line.data(), line.size());
  out.clear();
  Frame(out, 7, 0, 0, std::string("\0\0\0\x03\0\0\0\0", 8) + "client transport shutdown");
  w = write(fd, out.data(), out.size());
  (void)w;
  close(fd);
  return 0;
}
