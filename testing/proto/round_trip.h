// The helpers of the message tests against libprotobuf: bytes from a list,
// our encoding, and the round trip through libprotobuf and back.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "rpc/base/byte_reader.h"
#include "rpc/proto/codec.h"
#include "testing/peer_codec.h"

namespace reedrpc::test {

inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

template <class M>
std::string Bytes(const M& m) {
  proto::Encoded e = proto::Encode(&m);
  EXPECT_FALSE(e.error.has_value()) << e.error->text();
  return e.bytes;
}

// Ours encodes; libprotobuf must parse it and encode the same bytes; ours
// must read those back to the same bytes again.
template <class M>
void ExpectRoundTrip(const M& m, std::string_view name) {
  std::string ours = Bytes(m);
  auto peer = testing::PeerReencode(name, ours);
  ASSERT_TRUE(peer.has_value()) << "libprotobuf refused what we encoded";
  EXPECT_EQ(*peer, ours) << testing::PeerText(name, ours);
  M back;
  auto err = back.DecodeFrom(AsBytes(*peer));
  ASSERT_FALSE(err.has_value()) << err->text();
  EXPECT_EQ(Bytes(back), ours);
}

}  // namespace reedrpc::test
