// Differential: arbitrary bytes decoded as the test schema's Everything, and
// as the proto2 schema's Everything2 (required fields, closed enums, groups,
// extensions, declared packing), by the generated code and by libprotobuf.
// Both accept or both refuse; where both accept, what we encode of our
// message parses in libprotobuf to the message it read itself.
//
// The differences we keep on purpose, and which inputs may show them:
// - varints: ours are at most ten bytes with a tenth byte of 00 or 01, and
//   keys below 2^32 in any length; libprotobuf takes any tenth byte below
//   80, drops the bits of a five-byte key beyond 32, and refuses keys and
//   lengths longer than five bytes. Only an input with five or more bytes in
//   a row that have their top bit set, or four followed by a byte of 10 or
//   more, can hold such a varint.
// - unrecognised groups: ours may nest 10,000 deep; libprotobuf's bound on
//   nesting counts them against its depth of 100. Only an input with more
//   than 90 start-group keys can nest that deep.
// - memory: ours refuses input that would make it create more than its
//   decoding budget (1 MiB, and 32 bytes for each byte of input); libprotobuf
//   has no such bound. No field of the two messages creates more than 256 bytes for
//   each byte it takes on the wire, so only an input above 4 KiB can.
// - unrecognised fields keep their bytes as they came, and so do the
//   undeclared numbers of a closed enum and a map entry holding one, where
//   libprotobuf writes them anew; both read the same message from either.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/peer_codec.h"
#include "testing/proto/kinds.pb.h"
#include "testing/proto/kinds2.pb.h"

namespace {

bool MayHoldALongVarint(std::string_view in) {
  int run = 0;
  for (unsigned char c : in) {
    if (run >= 5 || (run == 4 && c >= 0x10)) return true;
    run = c >= 0x80 ? run + 1 : 0;
  }
  return run >= 5;
}

bool MayNestGroupsDeeply(std::string_view in) {
  int groups = 0;
  for (unsigned char c : in) groups += (c & 7) == 3;
  return groups > 90;
}

bool MayExceedTheDecodeBudget(std::string_view in) { return in.size() > 4096; }

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "message_diff_fuzzer: %s\n", why);
  std::abort();
}

// Decodes `in` as M (libprotobuf's `name`) both ways and compares.
template <class M>
void Compare(std::string_view name, std::string_view in) {
  M ours;
  bool ours_ok = !ours.DecodeFrom(reedrpc::AsBytes(in)).has_value();
  auto peer = reedrpc::testing::PeerReencode(name, in);
  if (ours_ok != peer.has_value()) {
    if (MayHoldALongVarint(in) || MayNestGroupsDeeply(in)) return;
    if (!ours_ok && MayExceedTheDecodeBudget(in)) return;
    Fail(ours_ok ? "we accept what libprotobuf refuses" : "we refuse what libprotobuf accepts");
  }
  if (!ours_ok) return;
  reedrpc::proto::Encoded e = reedrpc::proto::Encode(&ours);
  if (e.error) Fail("a message we decoded does not encode");
  auto again = reedrpc::testing::PeerReencode(name, e.bytes);
  if (!again) Fail("libprotobuf refuses what we encoded");
  if (*again != *peer) Fail("what we encoded is another message to libprotobuf");
  // Our own second reading gives the same bytes again.
  M back;
  if (back.DecodeFrom(reedrpc::AsBytes(e.bytes))) Fail("we refuse what we encoded");
  if (reedrpc::proto::Encode(&back).bytes != e.bytes) Fail("our encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Compare<reedrpc::test::Everything>("Everything", in);
  Compare<reedrpc::test::p2::Everything2>("p2.Everything2", in);
  return 0;
}
