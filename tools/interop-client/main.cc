// interop-client: the unary cases of the public gRPC interoperability tests,
// run with reedrpc against any server of the test services.
//
//   interop-client --server_host=localhost --server_port=10000 --test_case=large_unary
//
// Exit status 0 when the case passes; otherwise one line on standard error
// with the reason, and status 1 (2 for a usage error).
//
// The client compresses nothing and advertises no encoding, so in
// client_compressed_unary the server's check of expect_compressed is probed
// with an uncompressed request (it must answer InvalidArgument) and the
// uncompressed call must pass; in server_compressed_unary the call that asks
// for compression gets a plain response from a server that honours what we
// advertise, and fails with Internal "grpc: Decompressor is not installed
// ..." from one that compresses anyway (printed on standard output either
// way); the call that does not ask must pass. Two cases of our own test unary
// calls where the standard ones use streams: unary_timeout_on_sleeping_server
// (the server holds the call for the milliseconds that request metadata
// "x-interop-hold-ms" names, which the test servers here honour) and
// max_response_size_exceeded (a response over 4 MiB).
//
// Over TLS (--use_tls=true) the roots are --ca_file's (the system's without
// it), --server_host_override names the host that SNI and the certificate
// check use, and --client_cert_file with --client_key_file make the
// connection mutual TLS. A failed handshake fails the case with its text.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "grpc/testing/test.pb.h"
#include "grpc/testing/test_grpc.pb.h"
#include "rpc/channel/channel.h"
#ifdef RP_INTEROP_TLS
#include "rpc/tls/credentials.h"
#endif

namespace {

using grpc::testing::Empty;
using grpc::testing::SimpleRequest;
using grpc::testing::SimpleResponse;
using reedrpc::CallContext;
using reedrpc::CallOption;
using reedrpc::Code;

constexpr int kRequestSize = 271828;
constexpr int kResponseSize = 314159;

// The reason a case failed, or nullopt.
using Outcome = std::optional<std::string>;

CallContext Deadline(std::chrono::milliseconds d = std::chrono::seconds(20)) {
  return CallContext::WithDeadline(std::chrono::steady_clock::now() + d);
}

std::string Describe(const reedrpc::Error& e) { return e.text(); }

class Cases {
 public:
  explicit Cases(reedrpc::channel::Channel* ch)
      : test_(grpc::testing::NewTestServiceClient(ch)),
        unimplemented_(grpc::testing::NewUnimplementedServiceClient(ch)) {}

  Outcome Run(const std::string& name) {
    const std::map<std::string, std::function<Outcome()>> cases = {
        {"empty_unary", [&] { return EmptyUnary(); }},
        {"large_unary", [&] { return LargeUnary(); }},
        {"client_compressed_unary", [&] { return ClientCompressedUnary(); }},
        {"server_compressed_unary", [&] { return ServerCompressedUnary(); }},
        {"status_code_and_message", [&] { return StatusCodeAndMessage("test status message"); }},
        {"special_status_message",
         [&] {
           return StatusCodeAndMessage(
               "\t\ntest with whitespace\r\nand Unicode BMP \xe2\x98\xba and non-BMP "
               "\xf0\x9f\x98\x88\t\n");
         }},
        {"unimplemented_method", [&] { return UnimplementedMethod(); }},
        {"unimplemented_service", [&] { return UnimplementedService(); }},
        {"custom_metadata", [&] { return CustomMetadata(); }},
        {"unary_timeout_on_sleeping_server", [&] { return TimeoutOnSleepingServer(); }},
        {"max_response_size_exceeded", [&] { return MaxResponseSizeExceeded(); }},
    };
    auto it = cases.find(name);
    if (it == cases.end()) return "unknown test case " + name;
    return it->second();
  }

 private:
  static SimpleRequest Large() {
    SimpleRequest req;
    req.response_size = kResponseSize;
    req.payload.Mutable().body = std::string(kRequestSize, '\0');
    return req;
  }

  static Outcome CheckPayload(const SimpleResponse& resp, int size) {
    const std::string_view body = grpc::testing::GetBody(resp.GetPayload());
    if (static_cast<int>(body.size()) != size) {
      return "response payload has " + std::to_string(body.size()) + " bytes, want " +
             std::to_string(size);
    }
    if (body.find_first_not_of('\0') != std::string_view::npos) {
      return std::string("response payload is not all zero bytes");
    }
    if (grpc::testing::GetType(resp.GetPayload()) != grpc::testing::PayloadType::COMPRESSABLE) {
      return std::string("response payload type is not COMPRESSABLE");
    }
    return std::nullopt;
  }

  Outcome LargeCall(const SimpleRequest& req, std::span<const CallOption> opts = {}) {
    auto r = test_->UnaryCall(Deadline(), &req, opts);
    if (!r.ok()) return "UnaryCall failed: " + Describe(r.error());
    return CheckPayload(**r, kResponseSize);
  }

  static Outcome ExpectCode(const reedrpc::Error& e, Code code, const char* name) {
    if (!e.status() || e.status()->code() != static_cast<uint32_t>(code)) {
      return "got \"" + e.text() + "\", want code " + name;
    }
    return std::nullopt;
  }

  static Outcome ExpectStatus(const reedrpc::Error& e, Code code, std::string_view message) {
    if (!e.status() || e.status()->code() != static_cast<uint32_t>(code) ||
        e.status()->description() != message) {
      return "got \"" + e.text() + "\", want code " + std::to_string(static_cast<int>(code)) +
             " with message \"" + std::string(message) + "\"";
    }
    return std::nullopt;
  }

  Outcome EmptyUnary() {
    Empty req;
    auto r = test_->EmptyCall(Deadline(), &req);
    if (!r.ok()) return "EmptyCall failed: " + Describe(r.error());
    if (!(**r == Empty())) return std::string("EmptyCall's response is not empty");
    return std::nullopt;
  }

  Outcome LargeUnary() { return LargeCall(Large()); }

  Outcome ClientCompressedUnary() {
    SimpleRequest probe = Large();
    probe.expect_compressed.Mutable().value = true;
    auto r = test_->UnaryCall(Deadline(), &probe);
    if (r.ok()) {
      return std::string(
          "the server accepted an uncompressed request it was told to expect "
          "compressed");
    }
    if (auto bad = ExpectCode(r.error(), Code::kInvalidArgument, "InvalidArgument")) {
      return "the probe: " + *bad;
    }
    SimpleRequest plain = Large();
    plain.expect_compressed.Mutable().value = false;
    return LargeCall(plain);
  }

  // A server may honour our advertising no encoding and send the response
  // plain, or compress it anyway; then the call fails as it must, since the
  // client can decompress nothing. Both are right; which one happened is
  // printed, for the caller to check against the server it runs.
  Outcome ServerCompressedUnary() {
    for (bool compressed : {true, false}) {
      SimpleRequest req;
      req.response_size = kResponseSize;
      req.response_compressed.Mutable().value = compressed;
      auto r = test_->UnaryCall(Deadline(), &req);
      if (compressed && !r.ok() && r.error().status() &&
          r.error().status()->code() == static_cast<uint32_t>(Code::kInternal) &&
          r.error().status()->description().rfind(
              "grpc: Decompressor is not installed for grpc-encoding ", 0) == 0) {
        std::printf("server_compressed_unary: compressed anyway, refused: %s\n",
                    r.error().text().c_str());
        continue;
      }
      if (!r.ok()) return "UnaryCall failed: " + Describe(r.error());
      if (auto bad = CheckPayload(**r, kResponseSize)) return bad;
      if (compressed) std::printf("server_compressed_unary: sent uncompressed\n");
    }
    return std::nullopt;
  }

  Outcome StatusCodeAndMessage(const std::string& message) {
    SimpleRequest req;
    req.response_status.Mutable().code = 2;
    req.response_status->message = message;
    auto r = test_->UnaryCall(Deadline(), &req);
    if (r.ok()) return std::string("UnaryCall succeeded; want code 2");
    return ExpectStatus(r.error(), Code::kUnknown, message);
  }

  Outcome UnimplementedMethod() {
    Empty req;
    auto r = test_->UnimplementedCall(Deadline(), &req);
    if (r.ok()) return std::string("UnimplementedCall succeeded");
    return ExpectCode(r.error(), Code::kUnimplemented, "Unimplemented");
  }

  Outcome UnimplementedService() {
    Empty req;
    auto r = unimplemented_->UnimplementedCall(Deadline(), &req);
    if (r.ok()) return std::string("UnimplementedService.UnimplementedCall succeeded");
    return ExpectCode(r.error(), Code::kUnimplemented, "Unimplemented");
  }

  Outcome CustomMetadata() {
    const std::string initial = "test_initial_metadata_value";
    const std::string trailing = "\xab\xab\xab";
    reedrpc::ResponseMetadata got;
    const CallOption opts[] = {reedrpc::WithMetadata("x-grpc-test-echo-initial", initial),
                               reedrpc::WithMetadata("x-grpc-test-echo-trailing-bin", trailing),
                               reedrpc::ReceiveMetadata(&got)};
    if (auto bad = LargeCall(Large(), opts)) return bad;
    const std::string* echoed = reedrpc::FindMetadata(got.headers, "x-grpc-test-echo-initial");
    if (!echoed || *echoed != initial) {
      return std::string("initial metadata x-grpc-test-echo-initial was not echoed");
    }
    echoed = reedrpc::FindMetadata(got.trailers, "x-grpc-test-echo-trailing-bin");
    if (!echoed || *echoed != trailing) {
      return std::string("trailing metadata x-grpc-test-echo-trailing-bin was not echoed");
    }
    return std::nullopt;
  }

  Outcome TimeoutOnSleepingServer() {
    SimpleRequest req;
    const CallOption opts[] = {reedrpc::WithMetadata("x-interop-hold-ms", "10000")};
    auto start = std::chrono::steady_clock::now();
    auto r = test_->UnaryCall(Deadline(std::chrono::milliseconds(200)), &req, opts);
    auto took = std::chrono::steady_clock::now() - start;
    if (r.ok()) return std::string("the held call succeeded");
    // Our deadline ends the call, or the server's copy of it, whichever
    // comes first: either way DeadlineExceeded.
    if (auto bad = ExpectCode(r.error(), Code::kDeadlineExceeded, "DeadlineExceeded")) return bad;
    if (took > std::chrono::seconds(5)) return std::string("the deadline came seconds late");
    return std::nullopt;
  }

  // The length in the text is the encoded response's, which depends on how
  // the server encodes it: at least the body and its two keys and lengths.
  Outcome MaxResponseSizeExceeded() {
    constexpr int kBody = 4194305;
    SimpleRequest req;
    req.response_size = kBody;
    auto r = test_->UnaryCall(Deadline(), &req);
    if (r.ok()) return std::string("a response over 4 MiB was accepted");
    const std::string prefix = "grpc: received message larger than max (";
    const std::string suffix = " vs. 4194304)";
    const auto& st = r.error().status();
    if (st && st->code() == static_cast<uint32_t>(Code::kResourceExhausted)) {
      const std::string& d = st->description();
      if (d.size() > prefix.size() + suffix.size() && d.rfind(prefix, 0) == 0 &&
          d.compare(d.size() - suffix.size(), suffix.size(), suffix) == 0) {
        long n = std::strtol(d.c_str() + prefix.size(), nullptr, 10);
        if (n >= kBody + 10) return std::nullopt;
      }
    }
    return "got \"" + r.error().text() + "\", want ResourceExhausted \"" + prefix + "N" + suffix +
           "\" with N the response's length";
  }

  std::unique_ptr<grpc::testing::TestServiceClient> test_;
  std::unique_ptr<grpc::testing::UnimplementedServiceClient> unimplemented_;
};

// The command line: the standard interop flags this client knows.
struct Flags {
  std::string host = "localhost", port = "10000", test_case = "large_unary";
  std::string use_tls = "false", server_host_override, ca_file, client_cert_file, client_key_file;

  // Takes "--name=value"; false for an argument that is none of the flags.
  bool Take(std::string_view arg) {
    const std::pair<std::string_view, std::string*> known[] = {
        {"server_host", &host},
        {"server_port", &port},
        {"test_case", &test_case},
        {"use_tls", &use_tls},
        {"server_host_override", &server_host_override},
        {"ca_file", &ca_file},
        {"client_cert_file", &client_cert_file},
        {"client_key_file", &client_key_file},
    };
    for (const auto& [name, field] : known) {
      std::string prefix = "--" + std::string(name) + "=";
      if (arg.substr(0, prefix.size()) != prefix) continue;
      *field = std::string(arg.substr(prefix.size()));
      return true;
    }
    return false;
  }
};

constexpr const char* kUsage =
    "usage: interop-client [--server_host=H] [--server_port=P] [--test_case=NAME]\n"
    "                      [--use_tls=false|true] [--server_host_override=NAME] [--ca_file=PEM]\n"
    "                      [--client_cert_file=PEM --client_key_file=PEM]\n";

// The channel's security as the flags ask: null for plaintext. Over TLS the
// roots are --ca_file's, or the system's without it.
reedrpc::Result<reedrpc::channel::SecurityPtr> SecurityFor(const Flags& f) {
  if (f.use_tls == "false") return reedrpc::channel::SecurityPtr();
#ifdef RP_INTEROP_TLS
  reedrpc::tls::Credentials creds;
  creds.root_certs_file = f.ca_file;
  creds.server_name_override = f.server_host_override;
  creds.cert_chain_file = f.client_cert_file;
  creds.private_key_file = f.client_key_file;
  auto made = reedrpc::tls::MakeSecurity(creds);
  if (!made.ok()) return made.error();
  return reedrpc::channel::SecurityPtr(*made);
#else
  return reedrpc::Status(Code::kUnimplemented, "this interop-client was built without TLS");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    if (!flags.Take(argv[i])) {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (flags.use_tls != "false" && flags.use_tls != "true") {
    std::fprintf(stderr, "--use_tls takes true or false\n%s", kUsage);
    return 2;
  }
  const std::string& test_case = flags.test_case;
  auto security = SecurityFor(flags);
  if (!security.ok()) {
    std::fprintf(stderr, "%s: %s\n", test_case.c_str(), security.error().text().c_str());
    return 1;
  }
  std::string target = flags.host.find(':') != std::string::npos
                           ? "[" + flags.host + "]:" + flags.port
                           : flags.host + ":" + flags.port;
  auto ch = reedrpc::channel::Channel::Open(target, *security);
  if (!ch.ok()) {
    std::fprintf(stderr, "%s: %s\n", test_case.c_str(), ch.error().text().c_str());
    return 1;
  }
  Outcome failure = Cases(ch->get()).Run(test_case);
  (void)(*ch)->Close();
  if (failure) {
    std::fprintf(stderr, "%s: %s\n", test_case.c_str(), failure->c_str());
    return 1;
  }
  return 0;
}
