/*
 * Checks the status record's decoder and text form against hand-written wire bytes, covering a
 * full record, malformed input, a negative code and an empty record.
 */
#include "rpc/proto/status_record.h"

#include <gtest/gtest.h>

#include "rpc/base/byte_reader.h"

namespace reedrpc::proto {
namespace {

TEST(StatusRecordTest, DecodesCodeMessageAndDetails) {
  // code 5, message "gone", details { type_url "t/x", value 01 }
  std::string bytes("\x08\x05\x12\x04gone\x1a\x08\x0a\x03t/x\x12\x01\x01", 18);
  auto r = DecodeStatusRecord(AsBytes(bytes));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, 5);
  EXPECT_EQ(r->message, "gone");
  ASSERT_EQ(r->details.size(), 1u);
  EXPECT_EQ(r->details[0].type_url, "t/x");
  EXPECT_EQ(StatusRecordText(*r),
            "code:5 message:\"gone\" details:{type_url:\"t/x\" value:\"\\x01\"}");
}

TEST(StatusRecordTest, RefusesMalformedRecords) {
  // In turn: a key without its value, a length of 5 with 4 bytes left, a message that is not
  // UTF-8, and a stray end-group key (0x0c is field 1, wire type 4).
  for (std::string bad : {std::string("\x08", 1), std::string("\x12\x05gone", 6),
                          std::string("\x12\x01\xff", 3), std::string("\x0c", 1)}) {
    EXPECT_FALSE(DecodeStatusRecord(AsBytes(bad)).has_value());
  }
}

TEST(StatusRecordTest, NegativeCodeAndEmptyRecordText) {
  // Four ff bytes give 28 one bits and 0f the top four: 0xffffffff, or -1 as an int32.
  std::string bytes("\x08\xff\xff\xff\xff\x0f", 6);
  auto r = DecodeStatusRecord(AsBytes(bytes));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, -1);
  EXPECT_EQ(StatusRecordText(StatusRecord{}), "");
}

}  // namespace
}  // namespace reedrpc::proto
