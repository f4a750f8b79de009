// Encoding and decoding of generated messages, ours beside libprotobuf's code
// for the same schema, in one run: a small message, one with a 1 MiB bytes
// field, and one heavy in repeated fields and maps. Both sides reuse their
// output string and their message between iterations.
#include <benchmark/benchmark.h>

#include <string>

#include "lpb/testing/proto/kinds.pb.h"
#include "rpc/base/byte_reader.h"
#include "testing/proto/kinds.pb.h"

namespace {

using Ours = reedrpc::test::Everything;
using Theirs = lpb::reedrpc::test::Everything;

Ours Small() {
  Ours m;
  auto& s = m.scalars.Mutable();
  s.f_int32 = 150;
  s.f_int64 = -3;
  s.f_string = "hello, world";
  s.f_bool = true;
  s.f_double = 2.5;
  s.f_enum = reedrpc::test::Color::GREEN;
  m.tree.Mutable().label = "leaf";
  return m;
}

// The payload is 1 << 20 = 1048576 bytes, so copying dominates over field handling. Mutable()
// comes first because the arrow on the next line needs scalars to be present.
Ours Bulk() {
  Ours m;
  m.scalars.Mutable().f_bytes = std::string(1 << 20, '\x5a');
  m.scalars->f_string = "bulk";
  return m;
}

// The integers run from -5000 (i = 0) to 31963 (i = 999). The first 136 are negative, so the list
// mixes signs and magnitudes instead of repeating one encoded length.
Ours Heavy() {
  Ours m;
  auto& r = m.repeated.Mutable();
  for (int i = 0; i < 1000; ++i) r.r_int32.push_back(i * 37 - 5000);
  for (int i = 0; i < 500; ++i) r.r_double.push_back(i * 0.5);
  for (int i = 0; i < 100; ++i) r.r_string.push_back("item-" + std::to_string(i));
  for (int i = 0; i < 100; ++i) {
    r.r_message.emplace_back();
    r.r_message.back().f_int32 = i;
    r.r_message.back().f_string = "m" + std::to_string(i);
  }
  auto& maps = m.maps.Mutable();
  for (int i = 0; i < 100; ++i) {
    maps.m_int32[i] = "value-" + std::to_string(i);
    maps.m_string_string["key-" + std::to_string(i)] = "v";
    maps.m_string["s" + std::to_string(i)].f_int64 = i;
  }
  return m;
}

// The common ground of the two libraries: both decoders are timed on bytes made here, and ToTheirs
// builds its message from them.
std::string Wire(const Ours& m) { return reedrpc::proto::Encode(&m).bytes; }

// Going through the wire gives libprotobuf the same content without building it a second time. If
// it can't parse our bytes the run aborts, since the two sides would no longer be comparable.
Theirs ToTheirs(const Ours& m) {
  Theirs t;
  if (!t.ParseFromString(Wire(m))) std::abort();
  return t;
}

// Make is a template argument, so each message shape becomes a benchmark function of its own. The
// message is built once, outside the timed loop.
template <Ours (*Make)()>
void BM_EncodeOurs(benchmark::State& state) {
  Ours m = Make();
  std::string out;
  for (auto _ : state) {
    out.clear();
    // EncodeTo and DecodeFrom return something that tests true on failure, the opposite of
    // libprotobuf's bool.
    if (m.EncodeTo(out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Wire encodes once more to learn the size, after the loop, so it costs no measured time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Wire(m).size()));
}

template <Ours (*Make)()>
void BM_EncodeLibprotobuf(benchmark::State& state) {
  Theirs m = ToTheirs(Make());
  std::string out;
  for (auto _ : state) {
    out.clear();
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  // The loop leaves the last encoding in out, and every iteration writes the same message, so its
  // size holds for all of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// Decodes into the same m every time, so the figure is for a message that already holds the
// previous result, not for a fresh one.
template <Ours (*Make)()>
void BM_DecodeOurs(benchmark::State& state) {
  std::string wire = Wire(Make());
  Ours m;
  for (auto _ : state) {
    if (m.DecodeFrom(reedrpc::AsBytes(wire))) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(&m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// ParseFromString clears the message before parsing, so repeated fields don't pile up from one
// iteration to the next.
template <Ours (*Make)()>
void BM_DecodeLibprotobuf(benchmark::State& state) {
  std::string wire = Wire(Make());
  Theirs m;
  for (auto _ : state) {
    if (!m.ParseFromString(wire)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(&m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// The names put the library last, so a filter such as Decode/small selects both sides of one
// comparison.
BENCHMARK(BM_EncodeOurs<Small>)->Name("Encode/small/ours");
BENCHMARK(BM_EncodeLibprotobuf<Small>)->Name("Encode/small/libprotobuf");
BENCHMARK(BM_DecodeOurs<Small>)->Name("Decode/small/ours");
BENCHMARK(BM_DecodeLibprotobuf<Small>)->Name("Decode/small/libprotobuf");
BENCHMARK(BM_EncodeOurs<Bulk>)->Name("Encode/bytes_1MiB/ours");
BENCHMARK(BM_EncodeLibprotobuf<Bulk>)->Name("Encode/bytes_1MiB/libprotobuf");
BENCHMARK(BM_DecodeOurs<Bulk>)->Name("Decode/bytes_1MiB/ours");
BENCHMARK(BM_DecodeLibprotobuf<Bulk>)->Name("Decode/bytes_1MiB/libprotobuf");
BENCHMARK(BM_EncodeOurs<Heavy>)->Name("Encode/repeated_and_maps/ours");
BENCHMARK(BM_EncodeLibprotobuf<Heavy>)->Name("Encode/repeated_and_maps/libprotobuf");
BENCHMARK(BM_DecodeOurs<Heavy>)->Name("Decode/repeated_and_maps/ours");
BENCHMARK(BM_DecodeLibprotobuf<Heavy>)->Name("Decode/repeated_and_maps/libprotobuf");

}  // namespace

BENCHMARK_MAIN();
