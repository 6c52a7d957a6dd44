// The encoder with its match search on a thread of its own (EncodeStreamAhead) against the
// encoder on one thread (EncodeStream): the same bitstream, and the same sequence of sink
// bytes and source notes, on success and whichever stage fails. Run under ThreadSanitizer
// by the tsan preset.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "lzh/lzh_internal.h"
#include "lzh/lzh_pipeline.h"
#include "lzh_corpus.h"

namespace lumetra::lzh {
namespace {

using corpus::Bytes;

// What the caller sees, in order: each sink byte (0..255) and each replayed note (-1 - n).
using Trace = std::vector<std::int64_t>;

// Reads a buffer the way the component's block reader does: a note for every block taken
// (its length), and a note of 0 for every request after the end. Can fail at a chosen
// byte request.
struct BlockReader {
  const Bytes* data;
  std::size_t block;
  std::size_t fail_at_request = 0;  // 1-based; 0: never
  std::size_t pos = 0;
  std::size_t block_end = 0;
  std::size_t requests = 0;

  template <class Notes>
  bool operator()(std::uint8_t& byte, Notes& notes) {
    if (++requests == fail_at_request) throw std::runtime_error("source failed");
    if (pos == block_end) {
      const std::size_t n = std::min(block, data->size() - pos);
      notes(static_cast<std::uint32_t>(n));
      block_end = pos + n;
      if (n == 0) return false;
    }
    byte = (*data)[pos++];
    return true;
  }
};

struct Failures {
  std::size_t source_request = 0;  // 0: never
  std::size_t sink_byte = 0;       // 1-based
  std::size_t note = 0;            // 1-based
};

struct Outcome {
  Trace trace;
  std::uint32_t count = 0;
  std::string failure;  // what passed out, "" when nothing
};

Outcome Encode(const Bytes& input, std::size_t block, const Failures& failures, bool ahead) {
  Outcome run;
  detail::Tables tables;
  BlockReader reader{&input, block, failures.source_request};
  std::size_t notes_seen = 0;
  auto replay = [&](std::uint32_t note) {
    if (++notes_seen == failures.note) throw std::logic_error("replay failed");
    run.trace.push_back(-1 - static_cast<std::int64_t>(note));
  };
  std::size_t bytes_seen = 0;
  auto sink = [&](std::uint8_t byte) {
    if (++bytes_seen == failures.sink_byte) throw std::out_of_range("sink failed");
    run.trace.push_back(byte);
  };
  try {
    if (ahead) {
      run.count = detail::EncodeStreamAhead(tables, reader, sink, replay);
    } else {
      auto source = [&](std::uint8_t& byte) { return reader(byte, replay); };
      run.count = detail::EncodeStream(tables, source, sink);
    }
  } catch (const std::exception& e) {
    run.failure = e.what();
  }
  return run;
}

Bytes Sized(const char* kind, std::size_t size) {
  const std::string k = kind;
  if (k == "text") return corpus::Text(size);
  if (k == "random") return corpus::Random(size);
  if (k == "zeros") return corpus::Zeros(size);
  return corpus::Executable(size);
}

TEST(LzhEncodeAhead, SameBytesAndNotesInTheSameOrder) {
  struct Case {
    const char* kind;
    std::size_t size;
    std::size_t block;
  };
  std::vector<Case> cases = {
      {"text", 0, 32768},      {"text", 1, 32768},       {"text", 59, 32768},
      {"text", 60, 32768},     {"text", 61, 32768},      {"text", 4097, 1000},
      {"zeros", 300000, 32768}, {"executable", 300000, 32768},
      {"text", 1 << 20, 32768}, {"random", 200000, 7},     {"executable", 65536, 32768},
  };
  // Random bytes code one item per byte: the items and notes of these sizes fill the
  // batches exactly, one short of that, and one past it.
  const std::size_t batch = detail::ItemBatches::kBatchItems;
  for (std::size_t size = batch - 3; size <= batch + 2; ++size) {
    cases.push_back({"random", size, 1000});
    cases.push_back({"random", 2 * size, 1u << 20});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size) + " block " +
                 std::to_string(c.block));
    const Bytes input = Sized(c.kind, c.size);
    const Outcome one = Encode(input, c.block, {}, false);
    const Outcome two = Encode(input, c.block, {}, true);
    ASSERT_EQ(one.failure, "");
    EXPECT_EQ(two.failure, "");
    EXPECT_EQ(two.count, input.size());
    EXPECT_EQ(two.count, one.count);
    EXPECT_TRUE(two.trace == one.trace) << "the traces differ (sizes " << one.trace.size()
                                        << ", " << two.trace.size() << ")";
  }
}

TEST(LzhEncodeAhead, AFailureInEitherStageLeavesWhatTheOneThreadEncoderLeaves) {
  const Bytes input = corpus::Executable(400000);
  struct Case {
    const char* name;
    Failures failures;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"source, first request", {1, 0, 0}, "source failed"},
      {"source, in the look-ahead", {30, 0, 0}, "source failed"},
      {"source, later", {250000, 0, 0}, "source failed"},
      {"source, after the end", {400002, 0, 0}, "source failed"},
      {"sink, first byte", {0, 1, 0}, "sink failed"},
      {"sink, later", {0, 150000, 0}, "sink failed"},
      {"replay, first note", {0, 0, 1}, "replay failed"},
      {"replay, later note", {0, 0, 9}, "replay failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome one = Encode(input, 32768, c.failures, false);
    const Outcome two = Encode(input, 32768, c.failures, true);
    ASSERT_EQ(one.failure, c.message);
    EXPECT_EQ(two.failure, c.message);
    EXPECT_TRUE(two.trace == one.trace) << "the traces differ (sizes " << one.trace.size()
                                        << ", " << two.trace.size() << ")";
  }
}

}  // namespace
}  // namespace lumetra::lzh
