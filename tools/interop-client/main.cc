// interop-client: the unary and streaming cases of the public gRPC
// interoperability tests, run with reedrpc against any server of the test
// services.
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
// max_response_size_exceeded (a response over 4 MiB). custom_metadata and
// status_code_and_message check a unary call and a FullDuplexCall each.
//
// Over TLS (--use_tls=true) the roots are --ca_file's (the system's without
// it), --server_host_override names the host that SNI and the certificate
// check use, and --client_cert_file with --client_key_file make the
// connection mutual TLS. A failed handshake fails the case with its text.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iterator>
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
using grpc::testing::StreamingInputCallRequest;
using grpc::testing::StreamingInputCallResponse;
using grpc::testing::StreamingOutputCallRequest;
using grpc::testing::StreamingOutputCallResponse;
using reedrpc::CallContext;
using reedrpc::CallOption;
using reedrpc::Code;
using reedrpc::Status;

constexpr int kRequestSize = 271828;
constexpr int kResponseSize = 314159;
// The streaming cases' sizes: requests, and the responses asked for.
constexpr int kStreamRequestSizes[] = {27182, 8, 1828, 45904};
constexpr int kStreamResponseSizes[] = {31415, 9, 2653, 58979};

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
        {"client_streaming", [&] { return ClientStreaming(); }},
        {"server_streaming", [&] { return ServerStreaming(); }},
        {"ping_pong", [&] { return PingPong(); }},
        {"empty_stream", [&] { return EmptyStream(); }},
        {"cancel_after_begin", [&] { return CancelAfterBegin(); }},
        {"cancel_after_first_response", [&] { return CancelAfterFirstResponse(); }},
        {"timeout_on_sleeping_server", [&] { return StreamTimeoutOnSleepingServer(); }},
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

  // A response's payload: `size` zero bytes.
  static Outcome CheckBody(const grpc::testing::Payload* payload, int size) {
    const std::string_view body = grpc::testing::GetBody(payload);
    if (static_cast<int>(body.size()) != size) {
      return "response payload has " + std::to_string(body.size()) + " bytes, want " +
             std::to_string(size);
    }
    if (body.find_first_not_of('\0') != std::string_view::npos) {
      return std::string("response payload is not all zero bytes");
    }
    return std::nullopt;
  }

  static Outcome CheckPayload(const SimpleResponse& resp, int size) {
    if (auto bad = CheckBody(resp.GetPayload(), size)) return bad;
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
    if (auto bad = ExpectStatus(r.error(), Code::kUnknown, message)) return bad;
    // The FullDuplexCall half: the status comes in a request.
    auto stream = test_->FullDuplexCall(Deadline());
    if (!stream.ok()) return "FullDuplexCall failed: " + Describe(stream.error());
    StreamingOutputCallRequest sreq;
    sreq.response_status.Mutable().code = 2;
    sreq.response_status->message = message;
    (void)(*stream)->Send(sreq);
    (*stream)->CloseSend();
    Status st = (*stream)->Finish();
    if (st.ok()) return std::string("FullDuplexCall succeeded; want code 2");
    if (auto bad = ExpectStatus(reedrpc::Error(st), Code::kUnknown, message)) {
      return "FullDuplexCall: " + *bad;
    }
    return std::nullopt;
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
    // The FullDuplexCall half: one exchange, then the same echoes.
    auto stream = test_->FullDuplexCall(Deadline(), opts);
    if (!stream.ok()) return "FullDuplexCall failed: " + Describe(stream.error());
    StreamingOutputCallResponse resp;
    if (!(*stream)->Send(StreamRequest({kResponseSize}, kRequestSize)) || !(*stream)->Recv(&resp)) {
      return "FullDuplexCall: " + (*stream)->Finish().Text();
    }
    if (auto bad = CheckStreamPayload(resp, kResponseSize)) return "FullDuplexCall: " + *bad;
    (*stream)->CloseSend();
    if (Status st = (*stream)->Finish(); !st.ok()) return "FullDuplexCall: " + st.Text();
    echoed = reedrpc::FindMetadata((*stream)->headers(), "x-grpc-test-echo-initial");
    if (!echoed || *echoed != initial) {
      return std::string("FullDuplexCall: x-grpc-test-echo-initial was not echoed");
    }
    echoed = reedrpc::FindMetadata((*stream)->trailers(), "x-grpc-test-echo-trailing-bin");
    if (!echoed || *echoed != trailing) {
      return std::string("FullDuplexCall: x-grpc-test-echo-trailing-bin was not echoed");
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

  // ---- The streaming cases ----
  static StreamingOutputCallRequest StreamRequest(std::initializer_list<int> response_sizes,
                                                  int payload = 0) {
    StreamingOutputCallRequest req;
    for (int size : response_sizes) {
      grpc::testing::ResponseParameters p;
      p.size = size;
      req.response_parameters.push_back(p);
    }
    if (payload > 0) req.payload.Mutable().body = std::string(static_cast<size_t>(payload), '\0');
    return req;
  }

  static Outcome CheckStreamPayload(const StreamingOutputCallResponse& resp, int size) {
    return CheckBody(resp.GetPayload(), size);
  }

  // The status a stream ended with, against the code a case wants.
  static Outcome ExpectStreamCode(const Status& st, Code code, const char* name) {
    if (st.code() != static_cast<uint32_t>(code)) {
      return "got \"" + st.Text() + "\", want code " + name;
    }
    return std::nullopt;
  }

  Outcome ClientStreaming() {
    auto stream = test_->StreamingInputCall(Deadline());
    if (!stream.ok()) return "StreamingInputCall failed: " + Describe(stream.error());
    for (int size : kStreamRequestSizes) {
      StreamingInputCallRequest req;
      req.payload.Mutable().body = std::string(static_cast<size_t>(size), '\0');
      if (!(*stream)->Send(req)) return "StreamingInputCall: " + (*stream)->Finish().Text();
    }
    (*stream)->CloseSend();
    StreamingInputCallResponse resp;
    bool got = (*stream)->Recv(&resp);
    if (Status st = (*stream)->Finish(); !st.ok()) return "StreamingInputCall: " + st.Text();
    if (!got) return std::string("StreamingInputCall ended without a response");
    if (resp.aggregated_payload_size != 74922) {
      return "aggregated payload size " + std::to_string(resp.aggregated_payload_size) +
             ", want 74922";
    }
    return std::nullopt;
  }

  Outcome ServerStreaming() {
    StreamingOutputCallRequest req =
        StreamRequest({kStreamResponseSizes[0], kStreamResponseSizes[1], kStreamResponseSizes[2],
                       kStreamResponseSizes[3]});
    auto stream = test_->StreamingOutputCall(Deadline(), &req);
    if (!stream.ok()) return "StreamingOutputCall failed: " + Describe(stream.error());
    StreamingOutputCallResponse resp;
    size_t n = 0;
    for (; (*stream)->Recv(&resp); ++n) {
      if (n == std::size(kStreamResponseSizes)) return std::string("more than four responses");
      if (auto bad = CheckStreamPayload(resp, kStreamResponseSizes[n])) return bad;
    }
    if (Status st = (*stream)->Finish(); !st.ok()) return "StreamingOutputCall: " + st.Text();
    if (n != std::size(kStreamResponseSizes)) {
      return std::to_string(n) + " responses, want 4";
    }
    return std::nullopt;
  }

  Outcome PingPong() {
    auto stream = test_->FullDuplexCall(Deadline());
    if (!stream.ok()) return "FullDuplexCall failed: " + Describe(stream.error());
    StreamingOutputCallResponse resp;
    for (size_t i = 0; i < std::size(kStreamRequestSizes); ++i) {
      if (!(*stream)->Send(StreamRequest({kStreamResponseSizes[i]}, kStreamRequestSizes[i])) ||
          !(*stream)->Recv(&resp)) {
        return "exchange " + std::to_string(i + 1) + ": " + (*stream)->Finish().Text();
      }
      if (auto bad = CheckStreamPayload(resp, kStreamResponseSizes[i])) {
        return "exchange " + std::to_string(i + 1) + ": " + *bad;
      }
    }
    (*stream)->CloseSend();
    if ((*stream)->Recv(&resp)) return std::string("a response after the four exchanges");
    if (Status st = (*stream)->Finish(); !st.ok()) return "FullDuplexCall: " + st.Text();
    return std::nullopt;
  }

  Outcome EmptyStream() {
    auto stream = test_->FullDuplexCall(Deadline());
    if (!stream.ok()) return "FullDuplexCall failed: " + Describe(stream.error());
    (*stream)->CloseSend();
    StreamingOutputCallResponse resp;
    if ((*stream)->Recv(&resp)) return std::string("a response on an empty stream");
    if (Status st = (*stream)->Finish(); !st.ok()) return "FullDuplexCall: " + st.Text();
    return std::nullopt;
  }

  Outcome CancelAfterBegin() {
    CallContext ctx = Deadline();
    auto stream = test_->StreamingInputCall(ctx);
    if (!stream.ok()) return "StreamingInputCall failed: " + Describe(stream.error());
    ctx.Cancel();
    return ExpectStreamCode((*stream)->Finish(), Code::kCanceled, "Canceled");
  }

  Outcome CancelAfterFirstResponse() {
    CallContext ctx = Deadline();
    auto stream = test_->FullDuplexCall(ctx);
    if (!stream.ok()) return "FullDuplexCall failed: " + Describe(stream.error());
    StreamingOutputCallResponse resp;
    if (!(*stream)->Send(StreamRequest({kStreamResponseSizes[0]}, kStreamRequestSizes[0])) ||
        !(*stream)->Recv(&resp)) {
      return "FullDuplexCall: " + (*stream)->Finish().Text();
    }
    ctx.Cancel();
    return ExpectStreamCode((*stream)->Finish(), Code::kCanceled, "Canceled");
  }

  // The FullDuplexCall form: a 1 ms deadline; the send may fail already.
  Outcome StreamTimeoutOnSleepingServer() {
    auto stream = test_->FullDuplexCall(Deadline(std::chrono::milliseconds(1)));
    if (!stream.ok()) {
      if (auto bad = ExpectCode(stream.error(), Code::kDeadlineExceeded, "DeadlineExceeded")) {
        return "FullDuplexCall: " + *bad;
      }
      return std::nullopt;
    }
    (void)(*stream)->Send(StreamRequest({}, kStreamRequestSizes[0]));
    return ExpectStreamCode((*stream)->Finish(), Code::kDeadlineExceeded, "DeadlineExceeded");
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
