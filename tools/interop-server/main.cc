// interop-server: the unary methods of grpc.testing.TestService, and its
// server-streaming and bidirectional ones, on the C++ gRPC library: an
// independent peer for interop-client and the streaming call's tests.
//
//   interop-server --port=N   (0: any free port)
//   interop-server --port=N --use_tls=true --cert_file=PEM --key_file=PEM [--client_ca_file=PEM]
//
// Over TLS it serves the certificate chain and key given; with
// --client_ca_file it requires a client certificate that CA signed (mutual
// TLS).
//
// Prints "listening on PORT" once it accepts connections on 127.0.0.1, and
// serves until SIGINT or SIGTERM. Besides the standard behaviour it holds a
// call for the milliseconds that request metadata "x-interop-hold-ms" names
// (at most 60,000), or until the client gives up.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "grpc/testing/test.grpc.pb.h"

namespace {

using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

std::string Metadata(const ServerContext* ctx, const std::string& key) {
  auto it = ctx->client_metadata().find(key);
  if (it == ctx->client_metadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

// Echoes the test's metadata and honours the hold; false when the client
// gave up while held.
bool Prepare(ServerContext* ctx) {
  std::string initial = Metadata(ctx, "x-grpc-test-echo-initial");
  if (!initial.empty()) ctx->AddInitialMetadata("x-grpc-test-echo-initial", initial);
  std::string trailing = Metadata(ctx, "x-grpc-test-echo-trailing-bin");
  if (!trailing.empty()) ctx->AddTrailingMetadata("x-grpc-test-echo-trailing-bin", trailing);
  std::string hold = Metadata(ctx, "x-interop-hold-ms");
  if (!hold.empty()) {
    long ms = std::min(std::strtol(hold.c_str(), nullptr, 10), 60000L);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (ctx->IsCancelled()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

class TestService final : public grpc::testing::TestService::Service {
 public:
  Status EmptyCall(ServerContext* ctx, const grpc::testing::Empty*,
                   grpc::testing::Empty*) override {
    if (!Prepare(ctx)) return Status(StatusCode::CANCELLED, "client gave up");
    return Status::OK;
  }

  Status UnaryCall(ServerContext* ctx, const grpc::testing::SimpleRequest* req,
                   grpc::testing::SimpleResponse* resp) override {
    if (!Prepare(ctx)) return Status(StatusCode::CANCELLED, "client gave up");
    // The request's compression shows in its grpc-encoding field; this
    // server's clients are told what to expect.
    std::string encoding = Metadata(ctx, "grpc-encoding");
    bool compressed = !encoding.empty() && encoding != "identity";
    if (req->has_expect_compressed() && req->expect_compressed().value() != compressed) {
      return Status(StatusCode::INVALID_ARGUMENT, "the request's compression is not as expected");
    }
    if (req->has_response_compressed() && req->response_compressed().value()) {
      ctx->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    }
    if (req->has_response_status() && req->response_status().code() != 0) {
      return Status(static_cast<StatusCode>(req->response_status().code()),
                    req->response_status().message());
    }
    if (req->response_size() > 0) {
      resp->mutable_payload()->set_body(
          std::string(static_cast<size_t>(req->response_size()), '\0'));
    }
    return Status::OK;
  }

  Status StreamingOutputCall(
      ServerContext* ctx, const grpc::testing::StreamingOutputCallRequest* req,
      grpc::ServerWriter<grpc::testing::StreamingOutputCallResponse>* writer) override {
    if (!Prepare(ctx)) return Status(StatusCode::CANCELLED, "client gave up");
    for (const auto& p : req->response_parameters()) {
      if (!Reply(ctx, p, writer)) return Status(StatusCode::CANCELLED, "client gave up");
    }
    return Status::OK;
  }

  // The sum of the request payloads' sizes, once the client half-closes.
  Status StreamingInputCall(ServerContext* ctx,
                            grpc::ServerReader<grpc::testing::StreamingInputCallRequest>* reader,
                            grpc::testing::StreamingInputCallResponse* resp) override {
    if (!Prepare(ctx)) return Status(StatusCode::CANCELLED, "client gave up");
    grpc::testing::StreamingInputCallRequest req;
    int64_t total = 0;
    while (reader->Read(&req)) total += static_cast<int64_t>(req.payload().body().size());
    resp->set_aggregated_payload_size(static_cast<int32_t>(total));
    return Status::OK;
  }

  // Each request's response parameters answered as it comes; a response
  // status in a request ends the call with it.
  Status FullDuplexCall(
      ServerContext* ctx,
      grpc::ServerReaderWriter<grpc::testing::StreamingOutputCallResponse,
                               grpc::testing::StreamingOutputCallRequest>* stream) override {
    if (!Prepare(ctx)) return Status(StatusCode::CANCELLED, "client gave up");
    grpc::testing::StreamingOutputCallRequest req;
    while (stream->Read(&req)) {
      if (req.has_response_status() && req.response_status().code() != 0) {
        return Status(static_cast<StatusCode>(req.response_status().code()),
                      req.response_status().message());
      }
      for (const auto& p : req.response_parameters()) {
        if (!Reply(ctx, p, stream)) return Status(StatusCode::CANCELLED, "client gave up");
      }
    }
    return Status::OK;
  }

 private:
  // One response of the parameters' size, after their interval; false when
  // the client is gone.
  static bool Reply(
      ServerContext* ctx, const grpc::testing::ResponseParameters& p,
      grpc::internal::WriterInterface<grpc::testing::StreamingOutputCallResponse>* w) {
    if (p.interval_us() > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min(p.interval_us(), 10000000)));
    }
    if (ctx->IsCancelled()) return false;
    grpc::testing::StreamingOutputCallResponse resp;
    resp.mutable_payload()->set_body(std::string(static_cast<size_t>(std::max(p.size(), 0)), '\0'));
    return w->Write(resp);
  }
};

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

struct Flags {
  int port = 0;
  bool tls = false;
  std::string cert_file, key_file, client_ca_file;
};

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// Insecure, or the SSL credentials the flags name; null when a file cannot
// be read.
std::shared_ptr<grpc::ServerCredentials> Credentials(const Flags& f) {
  if (!f.tls) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!ReadFile(f.key_file, pair.private_key) || !ReadFile(f.cert_file, pair.cert_chain)) {
    return nullptr;
  }
  grpc::SslServerCredentialsOptions options(
      f.client_ca_file.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                               : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  if (!f.client_ca_file.empty() && !ReadFile(f.client_ca_file, options.pem_root_certs)) {
    return nullptr;
  }
  options.pem_key_cert_pairs.push_back(pair);
  return grpc::SslServerCredentials(options);
}

bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name, std::string& out) {
      std::string prefix = std::string("--") + name + "=";
      if (a.rfind(prefix, 0) != 0) return false;
      out = a.substr(prefix.size());
      return true;
    };
    std::string port, tls;
    if (value("port", port)) {
      f.port = std::atoi(port.c_str());
    } else if (value("use_tls", tls)) {
      f.tls = tls == "true";
    } else if (!value("cert_file", f.cert_file) && !value("key_file", f.key_file) &&
               !value("client_ca_file", f.client_ca_file)) {
      return false;
    }
  }
  return !f.tls || (!f.cert_file.empty() && !f.key_file.empty());
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) {
    std::fprintf(stderr,
                 "usage: interop-server [--port=N] [--use_tls=true --cert_file=PEM "
                 "--key_file=PEM [--client_ca_file=PEM]]\n");
    return 2;
  }
  auto credentials = Credentials(flags);
  if (!credentials) {
    std::fprintf(stderr, "interop-server: cannot read the TLS files\n");
    return 1;
  }
  int port = flags.port;
  TestService service;
  grpc::ServerBuilder builder;
  int chosen = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &chosen);
  builder.RegisterService(&service);
  builder.SetMaxSendMessageSize(-1);
  builder.SetMaxReceiveMessageSize(-1);
  auto server = builder.BuildAndStart();
  if (!server || chosen == 0) {
    std::fprintf(stderr, "interop-server: cannot listen on port %d\n", port);
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  std::printf("listening on %d\n", chosen);
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
