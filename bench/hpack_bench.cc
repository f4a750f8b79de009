// HPACK and frame costs on the path of every call: encoding the request
// header list, decoding a typical response header block and trailers.
#include <benchmark/benchmark.h>

#include "rpc/base/byte_reader.h"
#include "rpc/call/response_reader.h"
#include "rpc/call/unary_call.h"
#include "rpc/hpack/decoder.h"
#include "rpc/hpack/encoder.h"
#include "rpc/http2/header_checks.h"

namespace {

using namespace reedrpc;

const hpack::HeaderList kResponseHeaders = {{":status", "200"},
                                            {"content-type", "application/grpc"},
                                            {"grpc-accept-encoding", "identity, deflate, gzip"}};
const hpack::HeaderList kTrailers = {{"grpc-status", "0"}, {"grpc-message", ""}};

void BM_EncodeRequestHeaders(benchmark::State& state) {
  hpack::HpackEncoder enc;
  auto ctx = CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
  for (auto _ : state) {
    auto h =
        call::BuildRequestHeaders("/reedparlor.v1.GameManager/CreateGame", "localhost:50051", ctx);
    std::vector<hpack::EncodeField> fields;
    for (const auto& f : *h) fields.push_back({f.name, f.value, f.name != "grpc-timeout"});
    std::string block;
    enc.Encode(fields, block);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_EncodeRequestHeaders);

// A server's first response on a connection: literals with Huffman, added to
// the table.
void BM_DecodeFirstResponse(benchmark::State& state) {
  hpack::HpackEncoder enc;
  std::string headers, trailers;
  enc.Encode(kResponseHeaders, headers);
  enc.Encode(kTrailers, trailers);
  for (auto _ : state) {
    hpack::HpackDecoder dec;
    hpack::HeaderList a, b;
    dec.Decode(AsBytes(headers), 16777216, a);
    dec.Decode(AsBytes(trailers), 16777216, b);
    benchmark::DoNotOptimize(http2::CheckResponseHeaders(a));
    std::string encoding;
    benchmark::DoNotOptimize(call::CheckResponseHeaders(a, false, &encoding));
    benchmark::DoNotOptimize(call::StatusFromTrailers(b));
  }
}
BENCHMARK(BM_DecodeFirstResponse);

// Later responses: every field an index into the dynamic table.
void BM_DecodeIndexedResponse(benchmark::State& state) {
  hpack::HpackEncoder enc;
  std::string first, headers;
  enc.Encode(kResponseHeaders, first);
  enc.Encode(kResponseHeaders, headers);
  hpack::HpackDecoder dec;
  hpack::HeaderList out;
  dec.Decode(AsBytes(first), 16777216, out);
  for (auto _ : state) {
    dec.Decode(AsBytes(headers), 16777216, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecodeIndexedResponse);

}  // namespace

BENCHMARK_MAIN();
