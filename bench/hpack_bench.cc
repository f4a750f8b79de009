// HPACK and frame costs on the path of every call: encoding the request
// header list, decoding a typical response header block and trailers. The
// binary counts every operator new (alloc_count.cc), so the benchmarks that
// run the encoder or the decoder alone report their allocations per
// operation ("allocs").
#include <benchmark/benchmark.h>

#include "alloc_count.h"
#include "rpc/base/byte_reader.h"
#include "rpc/call/response_reader.h"
#include "rpc/call/unary_call.h"
#include "rpc/hpack/decoder.h"
#include "rpc/hpack/encoder.h"
#include "rpc/http2/header_checks.h"

namespace {

using namespace reedrpc;

// Allocations made inside the timed loop, per iteration.
class AllocationCount {
 public:
  explicit AllocationCount(benchmark::State& state)
      : state_(state), start_(bench::AllocationsIfCounted()) {}
  ~AllocationCount() {
    uint64_t n = bench::AllocationsIfCounted() - start_;
    state_.counters["allocs"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

const hpack::HeaderList kResponseHeaders = {{":status", "200"},
                                            {"content-type", "application/grpc"},
                                            {"grpc-accept-encoding", "identity, deflate, gzip"}};
const hpack::HeaderList kTrailers = {{"grpc-status", "0"}, {"grpc-message", ""}};

void BM_EncodeRequestHeaders(benchmark::State& state) {
  hpack::HpackEncoder enc;
  auto ctx = CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
  AllocationCount count(state);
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
  AllocationCount count(state);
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
  AllocationCount count(state);
  for (auto _ : state) {
    dec.Decode(AsBytes(headers), 16777216, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecodeIndexedResponse);

// A unary call's request list as the transport hands it to the encoder.
// Argument 0: on a connection that has sent it before, so the fixed fields
// are indexes and the timeout a literal that changes every call; 1: the
// first block of a new connection (its encoder made for it included), every
// field a literal. A new block each time, as the transport makes.
void BM_EncodeRequestList(benchmark::State& state) {
  const bool first_block = state.range(0) == 1;
  const std::string timeouts[] = {"4999958u", "4999921u", "4999890u", "4999874u"};
  auto fields = [&](size_t i) {
    return std::vector<hpack::EncodeField>{{":method", "POST"},
                                           {":scheme", "http"},
                                           {":path", "/pkg.Svc/Method"},
                                           {":authority", "localhost:50051"},
                                           {"content-type", "application/grpc"},
                                           {"user-agent", "reedrpc/0.1.0"},
                                           {"te", "trailers"},
                                           {"grpc-timeout", timeouts[i % 4], false}};
  };
  std::vector<hpack::EncodeField> lists[4] = {fields(0), fields(1), fields(2), fields(3)};
  hpack::HpackEncoder enc;
  std::string first;
  enc.Encode(lists[0], first);
  size_t i = 0;
  AllocationCount count(state);
  for (auto _ : state) {
    std::string block;
    if (first_block) {
      hpack::HpackEncoder fresh;
      fresh.Encode(lists[++i % 4], block);
    } else {
      enc.Encode(lists[++i % 4], block);
    }
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_EncodeRequestList)->Arg(0)->Arg(1);

// A response's header block and trailers on a connection that has had
// responses before, decoded as the transport does (a new list per block).
// Argument 0: the service indexes every field, so each is one byte; 1: it
// sends the trailers as literals without indexing, Huffman-coded.
void BM_DecodeResponseAndTrailers(benchmark::State& state) {
  const bool literal_trailers = state.range(0) == 1;
  const hpack::EncodeField headers[] = {{":status", "200"}, {"content-type", "application/grpc"}};
  const hpack::EncodeField trailers[] = {{"grpc-status", "0", !literal_trailers},
                                         {"grpc-message", "", !literal_trailers}};
  hpack::HpackEncoder enc;
  hpack::HpackDecoder dec;
  std::string block[2];
  for (int round = 0; round < 2; ++round) {
    block[0].clear();
    block[1].clear();
    enc.Encode(headers, block[0]);
    enc.Encode(trailers, block[1]);
    hpack::HeaderList out;
    for (const std::string& b : block) dec.Decode(AsBytes(b), 16777216, out);
  }
  AllocationCount count(state);
  for (auto _ : state) {
    for (const std::string& b : block) {
      hpack::HeaderList out;
      if (dec.Decode(AsBytes(b), 16777216, out) != hpack::DecodeResult::kOk) std::abort();
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_DecodeResponseAndTrailers)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
