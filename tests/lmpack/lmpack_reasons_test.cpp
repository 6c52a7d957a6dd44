// lmpack's words for the component's outcomes (tools/lmpack/reasons.h): built from the facts
// of the call's result, never cut out of the component's message.
#include "reasons.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LZRW1/lzrw1.h"
#include "test_support/in_memory.h"

namespace lumetra::lmpack {
namespace {

using lzrw1::TOutcome;
using Bytes = std::vector<std::uint8_t>;

// An LZRW1/KH stream: its header (declaring size) and body.
Bytes KHStream(std::int32_t size, const Bytes& body) {
  Bytes s = {0x57, 0x52, 0x5A, 0x4C};
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(size) >> (8 * i)));
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

// Decodes stream with the component in stream mode, as lmpack does.
lzrw1::TResult Decode(const Bytes& stream) { return test_support::DecodeInMemory(stream).result; }

// The damaged streams of each kind the component tells apart, and what lmpack says of each.
struct DamageCase {
  const char* name;
  Bytes stream;
  TOutcome outcome;
  std::string reason;
};

std::vector<DamageCase> DamageCases() {
  return {
      {"coded length above the limit", KHStream(10, {0xFF, 0xFF, 0x80}), TOutcome::CorruptBlock,
       "damaged stream: corrupt block (coded length 65535 above 32769)"},
      {"item cut off", KHStream(10, {0x04, 0x00, 0x40, 0x80, 0x00, 0x00}), TOutcome::CorruptBlock,
       "damaged stream: corrupt block (block ends inside a control word or an item)"},
      {"copy before the start", KHStream(10, {0x05, 0x00, 0x40, 0x80, 0x00, 0x00, 0x13}),
       TOutcome::CorruptBlock, "damaged stream: corrupt block (copy reaches back before the start of the block)"},
      {"negative size", KHStream(-7, {0x01, 0x00, 0x80}), TOutcome::BadSize,
       "damaged stream: invalid original size (-7)"},
      {"unknown id", {1, 2, 3, 4, 5, 6, 7, 8}, TOutcome::BadId,
       "damaged stream: input stream contains no valid header"},
      {"ends short of its size", KHStream(5, {0x01, 0x00, 0x80}), TOutcome::SizeMismatch,
       "damaged stream: decoded 0 bytes, header declares 5"},
      {"cut inside a block", KHStream(10, {0x05, 0x00, 0x40}), TOutcome::InputEnded, "stream is truncated"},
  };
}

TEST(DecodeReason, EachDamageIsWordedFromTheResultsFacts) {
  for (const DamageCase& c : DamageCases()) {
    SCOPED_TRACE(c.name);
    const lzrw1::TResult result = Decode(c.stream);
    ASSERT_EQ(result.Outcome, c.outcome) << result.Message;
    EXPECT_EQ(DecodeReason(result, lzrw1::IdLZRW1KH, result.DeclaredSize, result.Produced), c.reason);
  }
}

// Rewording the component's messages must not change what lmpack says: every outcome is
// worded by lmpack itself, or shows the component's message whole, never a piece cut out of it.
TEST(DecodeReason, NoOutcomeDependsOnTheWordingOfTheComponentsMessage) {
  std::vector<lzrw1::TResult> results;
  for (const DamageCase& c : DamageCases()) results.push_back(Decode(c.stream));
  for (const TOutcome outcome : {TOutcome::NoCall, TOutcome::SetupFailed, TOutcome::ReadFailed,
                                 TOutcome::WriteFailed, TOutcome::CallbackThrew, TOutcome::Failed}) {
    lzrw1::TResult result;
    result.Outcome = outcome;
    result.Message = "Lzrw1 something : went wrong !";
    results.push_back(result);
  }
  for (const lzrw1::TResult& result : results) {
    for (const lzrw1::TMethod* method : lzrw1::Methods()) {
      const std::int32_t id = method->Id;
      SCOPED_TRACE(std::string(lzrw1::OutcomeName(result.Outcome)) + ": " + result.Message);
      lzrw1::TResult reworded = result;
      reworded.Message = "Reworded (" + result.Message + ") : quite differently !";
      const std::string before = DecodeReason(result, id, 5, 0);
      const std::string after = DecodeReason(reworded, id, 5, 0);
      EXPECT_FALSE(before.empty());
      if (before != after) {
        EXPECT_EQ(before, result.Message) << "a message is shown whole or not at all";
        EXPECT_EQ(after, reworded.Message);
      }
    }
  }
}

TEST(CompressReason, AChangedInputIsWordedAndOtherFailuresShowTheMessageWhole) {
  lzrw1::TResult changed;
  changed.Outcome = TOutcome::SizeMismatch;
  changed.Message = "Lzrw1 compression : the input changed size while it was compressed !";
  EXPECT_EQ(CompressReason(changed, 90, 100, 40), "input changed while it was being compressed (read 90 of 100 bytes)");
  changed.Message = "reworded";
  EXPECT_EQ(CompressReason(changed, 90, 100, 40), "input changed while it was being compressed (read 90 of 100 bytes)");

  lzrw1::TResult failed;
  failed.Outcome = TOutcome::CallbackThrew;
  failed.Message = "the window went away";
  EXPECT_EQ(CompressReason(failed, 90, 100, 40), "compression failed after 40 bytes: the window went away");
}

}  // namespace
}  // namespace lumetra::lmpack
