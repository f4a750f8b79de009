// The public HPACK interoperability corpus, and python3-hpack as an
// independent peer in both directions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rpc/base/byte_reader.h"
#include "rpc/hpack/decoder.h"
#include "rpc/hpack/encoder.h"
#include "testing/test_util.h"

namespace reedrpc::hpack {
namespace {

using reedrpc::testing::Hex;
using reedrpc::testing::RunCommand;
using reedrpc::testing::Unhex;

// One header block as raw bytes, with the fields it stands for.
struct Case {
  std::string wire;
  std::string table_size;
  HeaderList headers;
};
// Blocks that share one dynamic table, so they must be decoded in order from the first.
struct Story {
  std::string label;
  std::vector<Case> cases;
};

// Reads whitespace-separated tokens. A CASE joins the latest STORY and an H the latest CASE, so
// those must come first. Names and values are hex: "H 61 62" gives (a, b).
std::vector<Story> Parse(const std::string& text) {
  std::vector<Story> stories;
  std::istringstream in(text);
  std::string tag;
  while (in >> tag) {
    if (tag == "STORY") {
      stories.emplace_back();
      in >> stories.back().label;
    } else if (tag == "CASE") {
      Case c;
      std::string wire;
      in >> wire >> c.table_size;
      c.wire = Unhex(wire);
      stories.back().cases.push_back(std::move(c));
    } else if (tag == "H") {
      std::string n, v;
      in >> n >> v;
      stories.back().cases.back().headers.push_back({Unhex(n), Unhex(v)});
    }
  }
  return stories;
}

std::string Script() {
  return std::string("/usr/bin/python3 ") + RP_SOURCE_DIR + "/testing/py/hpack_corpus.py";
}
std::string Corpus() { return std::string(RP_TEST_DATA_DIR) + "/hpack-test-case"; }

void DecodeStories(const std::vector<Story>& stories) {
  for (const auto& story : stories) {
    // Each story starts with an empty table, hence a new decoder.
    HpackDecoder d;
    for (size_t i = 0; i < story.cases.size(); ++i) {
      SCOPED_TRACE(story.label + " case " + std::to_string(i));
      HeaderList out;
      ASSERT_EQ(d.Decode(AsBytes(story.cases[i].wire), 16777216, out), DecodeResult::kOk);
      EXPECT_EQ(out, story.cases[i].headers);
    }
  }
}

TEST(HpackCorpusTest, DecodesEveryEncodersStories) {
  auto stories = Parse(RunCommand(Script() + " flatten " + Corpus()));
  // Without this, a script that printed nothing would let the test pass with no block decoded.
  ASSERT_GT(stories.size(), 100u);
  DecodeStories(stories);
}

TEST(HpackCorpusTest, DecodesPythonHpackEncodings) {
  auto stories = Parse(RunCommand(Script() + " py-encode " + Corpus()));
  ASSERT_GT(stories.size(), 10u);
  DecodeStories(stories);
}

// Each block is checked with our decoder at once and also written to a listing, which the Python
// peer then decodes in a single run.
TEST(HpackCorpusTest, OurEncodingDecodesWithOursAndPythonHpack) {
  auto stories = Parse(RunCommand(Script() + " raw " + Corpus()));
  ASSERT_GT(stories.size(), 10u);
  std::string listing;
  // Flat across all stories, in the order of the CASE lines, so that one running index can match
  // the peer's answers.
  std::vector<HeaderList> want;
  for (const auto& story : stories) {
    HpackEncoder enc;
    HpackDecoder dec;
    listing += "STORY " + story.label + "\n";
    for (const auto& c : story.cases) {
      std::string block;
      enc.Encode(c.headers, block);
      HeaderList out;
      ASSERT_EQ(dec.Decode(AsBytes(block), 16777216, out), DecodeResult::kOk);
      ASSERT_EQ(out, c.headers) << story.label;
      listing += "CASE " + Hex(block) + " -\n";
      want.push_back(c.headers);
    }
  }
  std::string path = std::string(RP_BINARY_DIR) + "/hpack_ours.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it.
  std::ofstream(path) << listing;
  std::string out = RunCommand(Script() + " py-decode < " + path);
  std::istringstream in(out);
  std::string tag;
  size_t index = 0;
  HeaderList current;
  while (in >> tag) {
    if (tag == "H") {
      std::string n, v;
      in >> n >> v;
      current.push_back({Unhex(n), Unhex(v)});
    } else if (tag == "END") {
      // Fields gather in `current` until END closes the block; a block without fields compares as
      // an empty list. The bound is asserted first because extra output would index past `want`.
      ASSERT_LT(index, want.size());
      EXPECT_EQ(current, want[index]) << "case " << index;
      ++index;
      current.clear();
    }
  }
  // Catches peer output that stops early, which the loop alone would accept.
  EXPECT_EQ(index, want.size());
}

}  // namespace
}  // namespace reedrpc::hpack
