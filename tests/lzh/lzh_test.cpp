// Tests of the LZH coder: fixed bitstreams, the encoder's parse, round trips over a corpus,
// how far the reader reads, failures of the source and sink, damaged streams, and the
// adaptive model against a plain transcription of its rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "lzh/lzh.h"
#include "lzh/lzh_internal.h"
#include "lzh_corpus.h"

namespace lumetra::lzh {
namespace {

using corpus::Bytes;

// Byte source over a buffer, as the component's reader behaves: one byte per call, then the
// end for ever. Counts its calls and can fail at a chosen call.
class BufferSource {
 public:
  explicit BufferSource(Bytes data) : data_(std::move(data)) {}

  void Get(void* buffer, std::uint16_t count, std::uint16_t& actual) {
    ++calls;
    EXPECT_EQ(count, 1);
    if (calls == fail_at_call) throw std::runtime_error("source failed");
    if (pos_ < data_.size()) {
      *static_cast<std::uint8_t*>(buffer) = data_[pos_++];
      actual = 1;
    } else {
      actual = 0;
    }
  }
  TLZHGetBytes Method() { return TLZHGetBytes::Bind<&BufferSource::Get>(*this); }

  std::size_t calls = 0;
  std::size_t fail_at_call = 0;  // 0: never

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

class BufferSink {
 public:
  void Put(const void* buffer, std::uint16_t count, std::uint16_t& actual) {
    EXPECT_EQ(count, 1);
    if (bytes.size() + 1 == fail_at_byte) throw std::logic_error("sink failed");
    bytes.push_back(*static_cast<const std::uint8_t*>(buffer));
    actual = count;
  }
  TLZHPutBytes Method() { return TLZHPutBytes::Bind<&BufferSink::Put>(*this); }

  Bytes bytes;
  std::size_t fail_at_byte = 0;  // 1-based; 0: never
};

Bytes Encode(const Bytes& input, std::int32_t* count = nullptr) {
  TLZH coder;
  BufferSource source(input);
  BufferSink sink;
  std::int32_t coded = -1;
  coder.Encode(coded, source.Method(), sink.Method());
  if (count != nullptr) *count = coded;
  return sink.bytes;
}

Bytes Decode(const Bytes& stream, std::int32_t size, std::size_t* source_calls = nullptr) {
  TLZH coder;
  BufferSource source(stream);
  BufferSink sink;
  coder.Decode(size, source.Method(), sink.Method());
  if (source_calls != nullptr) *source_calls = source.calls;
  return sink.bytes;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One item of a bitstream as the decoder reads it.
struct CodedItem {
  unsigned symbol;
  unsigned position;
  unsigned code_bits;
  bool operator==(const CodedItem&) const = default;
};

struct ItemRecorder {
  static constexpr bool kActive = true;
  std::vector<CodedItem>* items;
  void Item(unsigned symbol, unsigned position, unsigned code_bits) {
    items->push_back({symbol, position, code_bits});
  }
};

std::vector<CodedItem> Items(const Bytes& stream, std::int32_t size) {
  detail::Tables tables;
  std::size_t pos = 0;
  auto source = [&](std::uint8_t& b) {
    if (pos >= stream.size()) return false;
    b = stream[pos++];
    return true;
  };
  auto sink = [](std::uint8_t) {};
  std::vector<CodedItem> items;
  detail::DecodeStream(tables, size, source, sink, ItemRecorder{&items});
  return items;
}

unsigned LengthSymbol(unsigned length) { return 253 + length; }

// ---------------------------------------------------------------------------------------
// Fixed bitstreams, built by hand from the initial code: symbol 0 = 110001100,
// 32 = 110101100, 65 = 111001101, 116 = 00000000, 313 = 11000101; position 0 = 000 000000.

struct DecodeVector {
  const char* name;
  Bytes stream;
  std::int32_t size;
  Bytes expected;
  std::size_t source_calls;  // the stream's bytes, the byte beyond, and any ends reported
};

TEST(LzhDecode, HandBuiltStreams) {
  const std::vector<DecodeVector> vectors = {
      // 111001101 + 7 zero bits: literal 'A'; the reader asks for a third byte.
      {"literal A", {0xE6, 0x80}, 1, {0x41}, 3},
      // 110001100: symbol 0.
      {"literal 0", {0xC6, 0x00}, 1, {0x00}, 3},
      // 110101100: symbol 32 (a space).
      {"literal space", {0xD6, 0x00}, 1, {0x20}, 3},
      // 00000000: symbol 116, 't', the first of the 8-bit codes; one byte, one beyond.
      {"literal t", {0x00}, 1, {0x74}, 2},
      // 11000101 000 000000: match of 60 at position 0 copies the space before the start.
      {"match 60", {0xC5, 0x00, 0x00}, 60, Bytes(60, 0x20), 4},
      // The same match is sent whole although only one byte was asked for.
      {"match past size", {0xC5, 0x00, 0x00}, 1, Bytes(60, 0x20), 4},
      {"nothing for size 0", {0xE6, 0x80}, 0, {}, 0},
      {"nothing for negative size", {0xE6, 0x80}, -5, {}, 0},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    std::size_t calls = 0;
    EXPECT_EQ(Decode(v.stream, v.size, &calls), v.expected);
    EXPECT_EQ(calls, v.source_calls);
    // Whatever follows the stream does not change the output.
    EXPECT_EQ(Decode(Concat(v.stream, {0xFF, 0xFF, 0xFF}), v.size), v.expected);
  }
}

TEST(LzhEncode, FixedOutputs) {
  std::int32_t count = -1;
  // Empty input: one literal of the unwritten (zero) position 4036, then the flush.
  EXPECT_EQ(Encode({}, &count), (Bytes{0xC6, 0x00}));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Encode({0x41}, &count), (Bytes{0xE6, 0x80}));
  EXPECT_EQ(count, 1);
}

TEST(LzhEncode, RunCodesAsLiteralThenMatchesOfSixty) {
  const Bytes input(200, 'a');
  std::int32_t count = 0;
  const Bytes stream = Encode(input, &count);
  ASSERT_EQ(count, 200);
  const std::vector<CodedItem> items = Items(stream, 200);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].symbol, static_cast<unsigned>('a'));
  const unsigned lengths[] = {60, 60, 60, 19};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i + 1].symbol, LengthSymbol(lengths[i])) << "match " << i;
    EXPECT_EQ(items[i + 1].position, 0u) << "match " << i;
  }
  EXPECT_EQ(Decode(stream, 200), input);
}

TEST(LzhEncode, NearerOfEqualMatchesWins) {
  // "abcd" occurs before 'X' and, nearer, before 'Y'; at "abcdZ" both give 4 bytes. The
  // older string is the tree's root and is met first on the search path.
  const Bytes input = FromString("abcdX123456789abcdYqwertyuiopabcdZ");
  std::int32_t count = 0;
  const Bytes stream = Encode(input, &count);
  const std::vector<CodedItem> items = Items(stream, count);
  // Literals up to the second "abcd", which matches the first; then literals; then the
  // third "abcd" must copy from the second one, 15 bytes back (position 14).
  std::vector<CodedItem> matches;
  for (const CodedItem& item : items) {
    if (item.symbol >= 256) matches.push_back(item);
  }
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].symbol, LengthSymbol(4));
  EXPECT_EQ(matches[0].position, 13u);  // "abcdY" at 14 is 14 bytes after "abcdX" at 0
  EXPECT_EQ(matches[1].symbol, LengthSymbol(4));
  EXPECT_EQ(matches[1].position, 14u);  // 15 bytes back, not 29
  EXPECT_EQ(Decode(stream, count), input);
}

// ---------------------------------------------------------------------------------------
// Round trips.

struct Kind {
  const char* name;
  Bytes (*make)(std::size_t size);
};

TEST(LzhRoundTrip, SizesByKindOfData) {
  const Kind kinds[] = {
      {"text", [](std::size_t n) { return corpus::Text(n); }},
      {"random", [](std::size_t n) { return corpus::Random(n); }},
      {"runs", [](std::size_t n) { return corpus::Runs(n); }},
      {"executable", [](std::size_t n) { return corpus::Executable(n); }},
  };
  // 150000 random bytes are 150000 literals: the model is rebuilt four times.
  const std::size_t sizes[] = {0, 1, 2, 59, 60, 61, 118, 119, 120, 4095, 4096, 4097, 32768,
                               150000};
  const Bytes tail = {0x5A};
  for (const Kind& kind : kinds) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(size));
      const Bytes input = kind.make(size);
      std::int32_t count = -1;
      const Bytes stream = Encode(input, &count);
      ASSERT_EQ(count, static_cast<std::int32_t>(size));
      std::size_t calls = 0;
      EXPECT_EQ(Decode(Concat(stream, tail), count, &calls), input);
      // The reader takes every byte of the stream and exactly one more.
      EXPECT_EQ(calls, size == 0 ? 0 : stream.size() + 1);
    }
  }
}

// For each byte produced, the number of source calls made before it: the interleaving
// that the component's progress points follow.
struct Interleaving {
  Bytes bytes;
  std::vector<std::size_t> calls_before;
};

// A sink with buffers in hand, as the component's block writer: it hands out room for a
// whole match only when the match fits in the current block of block_size bytes.
struct RoomSink {
  Interleaving* out;
  const std::size_t* source_calls;
  std::size_t block_size;
  std::size_t runs = 0;
  void operator()(std::uint8_t byte) {
    out->bytes.push_back(byte);
    out->calls_before.push_back(*source_calls);
  }
  // The decoder fills the room before its next call to the sink or the source.
  std::uint8_t* Room(unsigned n) {
    const std::size_t at = out->bytes.size();
    if (at % block_size + n > block_size) return nullptr;
    out->bytes.resize(at + n, 0);
    out->calls_before.resize(at + n, *source_calls);
    ++runs;
    return out->bytes.data() + at;
  }
};

TEST(LzhDecode, SinkWithRoomTakesMatchesInRunsWithTheSameInterleaving) {
  // Overlapping matches (runs), matches across the window's wrap (sizes beyond 4096) and
  // matches refused room at block ends.
  const Kind kinds[] = {
      {"text", [](std::size_t n) { return corpus::Text(n); }},
      {"runs", [](std::size_t n) { return corpus::Runs(n); }},
      {"executable", [](std::size_t n) { return corpus::Executable(n); }},
  };
  for (const Kind& kind : kinds) {
    for (std::size_t block_size : {64u, 32768u}) {
      SCOPED_TRACE(std::string(kind.name) + " blocks of " + std::to_string(block_size));
      const Bytes input = kind.make(70000);
      const Bytes stream = Encode(input);
      const auto size = static_cast<std::int32_t>(input.size());
      auto decode = [&](bool with_room) {
        detail::Tables tables;
        std::size_t pos = 0;
        std::size_t calls = 0;
        auto source = [&](std::uint8_t& b) {
          ++calls;
          if (pos >= stream.size()) return false;
          b = stream[pos++];
          return true;
        };
        Interleaving result;
        if (with_room) {
          RoomSink sink{&result, &calls, block_size};
          detail::DecodeStream(tables, size, source, sink);
          EXPECT_GT(sink.runs, 0u);
        } else {
          auto sink = [&](std::uint8_t byte) {
            result.bytes.push_back(byte);
            result.calls_before.push_back(calls);
          };
          detail::DecodeStream(tables, size, source, sink);
        }
        return result;
      };
      const Interleaving bytewise = decode(false);
      const Interleaving runs = decode(true);
      ASSERT_EQ(bytewise.bytes, input);
      EXPECT_EQ(runs.bytes, input);
      EXPECT_EQ(runs.calls_before, bytewise.calls_before);
    }
  }
}

TEST(LzhEncode, AfterTheEndAsksAgainAtMostOncePerRemainingRound) {
  // After the end the encoder asks again once per remaining round; it never takes a byte
  // that follows the end report.
  for (std::size_t size : {0u, 1u, 61u, 5000u}) {
    const Bytes input = corpus::Text(size);
    TLZH coder;
    BufferSource source(input);
    BufferSink sink;
    std::int32_t count = 0;
    coder.Encode(count, source.Method(), sink.Method());
    EXPECT_EQ(count, static_cast<std::int32_t>(size));
    EXPECT_GT(source.calls, size);
    EXPECT_LE(source.calls, size + 61);
  }
}

// ---------------------------------------------------------------------------------------
// Failures of the source and sink.

TEST(LzhFailures, SourceAndSinkExceptionsPassOutAndTheCoderStaysUsable) {
  const Bytes input = corpus::Text(20000);
  const Bytes stream = Encode(input);
  TLZH coder;  // one object through every case

  for (std::size_t at : {1u, 2u, 100u, 5000u}) {
    SCOPED_TRACE("call " + std::to_string(at));
    {
      BufferSource source(input);
      source.fail_at_call = at;
      BufferSink sink;
      std::int32_t count = -7;
      EXPECT_THROW(coder.Encode(count, source.Method(), sink.Method()), std::runtime_error);
      EXPECT_EQ(count, -7);
    }
    {
      BufferSource source(input);
      BufferSink sink;
      sink.fail_at_byte = at;
      std::int32_t count = -7;
      EXPECT_THROW(coder.Encode(count, source.Method(), sink.Method()), std::logic_error);
      EXPECT_EQ(count, -7);
      EXPECT_EQ(sink.bytes.size(), at - 1);
    }
    {
      BufferSource source(stream);
      source.fail_at_call = at;
      BufferSink sink;
      EXPECT_THROW(coder.Decode(static_cast<std::int32_t>(input.size()), source.Method(),
                                sink.Method()),
                   std::runtime_error);
    }
    {
      BufferSource source(stream);
      BufferSink sink;
      sink.fail_at_byte = at;
      EXPECT_THROW(coder.Decode(static_cast<std::int32_t>(input.size()), source.Method(),
                                sink.Method()),
                   std::logic_error);
      EXPECT_EQ(sink.bytes.size(), at - 1);
    }
  }

  // Nothing carries over: the same object still codes the same bytes.
  BufferSource source(input);
  BufferSink sink;
  std::int32_t count = 0;
  coder.Encode(count, source.Method(), sink.Method());
  EXPECT_EQ(sink.bytes, stream);
  BufferSource stream_source(stream);
  BufferSink output;
  coder.Decode(count, stream_source.Method(), output.Method());
  EXPECT_EQ(output.bytes, input);
}

// ---------------------------------------------------------------------------------------
// Damaged streams: any bytes decode to Size .. Size + 59 bytes without touching memory
// outside the tables (run under the asan-ubsan preset).

TEST(LzhDecode, DamagedStreamsStayInBounds) {
  corpus::Rng rng(99);
  const Bytes good = Encode(corpus::Text(30000));
  for (int round = 0; round < 60; ++round) {
    Bytes stream;
    if (round < 20) {
      stream = corpus::Random(1 + rng.Below(3000), 1000 + round);
    } else if (round < 40) {
      stream = good;  // flipped bits
      for (int k = 0; k < 5; ++k) stream[rng.Below(static_cast<std::uint32_t>(stream.size()))] ^=
          static_cast<std::uint8_t>(1u << rng.Below(8));
    } else {
      stream.assign(good.begin(), good.begin() + rng.Below(static_cast<std::uint32_t>(good.size())));
    }
    const auto size = static_cast<std::int32_t>(rng.Below(40000));
    const Bytes out = Decode(stream, size);
    ASSERT_GE(out.size(), static_cast<std::size_t>(size));
    ASSERT_LE(out.size(), static_cast<std::size_t>(size) + 59);
  }
  // All-ones streams reach the farthest positions (4095), whose window bytes were never
  // written: they read as zero.
  const Bytes ones(64, 0xFF);
  const Bytes out = Decode(ones, 2000);
  EXPECT_GE(out.size(), 2000u);
}

// ---------------------------------------------------------------------------------------
// The adaptive model against a plain transcription of its rules (linear scans, no
// shortcuts), over enough symbols for several rebuilds.

struct ReferenceModel {
  std::uint16_t freq[628];
  std::int16_t parent[941];
  std::uint16_t child[627];

  ReferenceModel() {
    for (int s = 0; s < 314; ++s) {
      freq[s] = 1;
      child[s] = static_cast<std::uint16_t>(627 + s);
      parent[627 + s] = static_cast<std::int16_t>(s);
    }
    int i = 0;
    for (int j = 314; j <= 626; ++j) {
      freq[j] = static_cast<std::uint16_t>(freq[i] + freq[i + 1]);
      child[j] = static_cast<std::uint16_t>(i);
      parent[i] = parent[i + 1] = static_cast<std::int16_t>(j);
      i += 2;
    }
    freq[627] = 0xFFFF;
    parent[626] = 0;
  }

  void Rebuild() {
    int j = 0;
    for (int i = 0; i < 627; ++i) {
      if (child[i] >= 627) {
        freq[j] = static_cast<std::uint16_t>((freq[i] + 1) / 2);
        child[j] = child[i];
        ++j;
      }
    }
    int i = 0;
    for (j = 314; j < 627; ++j) {
      const unsigned f = freq[i] + freq[i + 1];
      int k = j - 1;
      while (f < freq[k]) --k;
      ++k;
      for (int m = j; m > k; --m) {
        freq[m] = freq[m - 1];
        child[m] = child[m - 1];
      }
      freq[k] = static_cast<std::uint16_t>(f);
      child[k] = static_cast<std::uint16_t>(i);
      i += 2;
    }
    for (i = 0; i < 627; ++i) {
      const int k = child[i];
      parent[k] = static_cast<std::int16_t>(i);
      if (k < 627) parent[k + 1] = static_cast<std::int16_t>(i);
    }
  }

  void Update(int s) {
    if (freq[626] == 0x8000) Rebuild();
    int c = parent[627 + s];
    do {
      const unsigned k = ++freq[c];
      if (k > freq[c + 1]) {
        int l = c + 1;
        while (k > freq[l + 1]) ++l;
        freq[c] = freq[l];
        freq[l] = static_cast<std::uint16_t>(k);
        const int i = child[c];
        parent[i] = static_cast<std::int16_t>(l);
        if (i < 627) parent[i + 1] = static_cast<std::int16_t>(l);
        const int j = child[l];
        child[l] = static_cast<std::uint16_t>(i);
        parent[j] = static_cast<std::int16_t>(c);
        if (j < 627) parent[j + 1] = static_cast<std::int16_t>(c);
        child[c] = static_cast<std::uint16_t>(j);
        c = l;
      }
      c = parent[c];
    } while (c != 0);
  }
};

TEST(LzhModel, MatchesPlainTranscriptionThroughRebuilds) {
  detail::Tables tables;
  detail::HuffmanModel model(tables);
  model.InitModel();
  ReferenceModel reference;
  corpus::Rng rng(5);
  // Skewed symbols (long plateaus of equal frequencies stay), then uniform ones.
  for (int n = 0; n < 140000; ++n) {
    unsigned s = n < 70000 ? std::min(rng.Below(314), std::min(rng.Below(314), rng.Below(314)))
                           : rng.Below(314);
    model.UpdateModel(s);
    reference.Update(static_cast<int>(s));
    ASSERT_EQ(std::memcmp(model.Freq(), reference.freq, sizeof reference.freq), 0) << n;
    ASSERT_EQ(std::memcmp(model.Child(), reference.child, sizeof reference.child), 0) << n;
    ASSERT_EQ(std::memcmp(model.Parent(), reference.parent, sizeof reference.parent), 0) << n;
  }
}

// The decoder's prefix table, kept current through exchanges and rebuilds, always equals
// one built afresh from the tree. Statistics that turn over make internal nodes near the
// root trade places, which is what the table must follow.
TEST(LzhModel, PrefixTableFollowsEveryReshape) {
  detail::Tables tables;
  detail::HuffmanModel model(tables);
  model.InitModel();
  detail::PrefixTable table;
  table.Build(model.Child());
  detail::ReshapeLog log;
  corpus::Rng rng(9);
  std::size_t refreshed = 0;  // counts after which the table had to change
  std::size_t rebuilds = 0;
  for (int n = 0; n < 150000; ++n) {
    // Phases: a few favourite literals, then match lengths, then uniform symbols.
    const int phase = n / 20000 % 3;
    const unsigned s = phase == 0   ? rng.Below(6) * 40
                       : phase == 1 ? 256 + rng.Below(8)
                                    : rng.Below(314);
    const unsigned leaf = model.Parent()[627 + s];
    unsigned depth = 0;
    for (unsigned k = leaf; k != 626; k = model.Parent()[k]) ++depth;
    detail::PrefixTable before = table;
    if (model.RebuildDue()) {
      model.UpdateModel(s);
      table.Build(model.Child());
      ++rebuilds;
    } else {
      log.count = 0;
      model.CountLeaf(leaf, depth, log);
      if (log.count > detail::ReshapeLog::kCapacity) {
        table.Build(model.Child());
      } else {
        for (unsigned i = 0; i < log.count; ++i) table.Refresh(model.Child(), model.Parent(), log.node[i]);
      }
    }
    detail::PrefixTable fresh;
    fresh.Build(model.Child());
    bool changed = false;
    for (unsigned prefix = 0; prefix < 256; ++prefix) {
      ASSERT_EQ(table.Lookup(prefix), fresh.Lookup(prefix)) << "count " << n << ", prefix " << prefix;
      changed = changed || before.Lookup(prefix) != fresh.Lookup(prefix);
    }
    if (changed) ++refreshed;
  }
  EXPECT_GT(refreshed, 100u);
  EXPECT_GT(rebuilds, 2u);
}

TEST(LzhModel, InitialCodeLengths) {
  // Symbols 0..115 have 9-bit codes, 116..313 8-bit codes: decode each literal alone.
  detail::Tables tables;
  detail::HuffmanModel model(tables);
  model.InitModel();
  for (unsigned s = 0; s < 314; ++s) {
    unsigned depth = 0;
    for (unsigned k = model.Parent()[627 + s]; k != 626; k = model.Parent()[k]) ++depth;
    EXPECT_EQ(depth, s < 116 ? 9u : 8u) << s;
  }
}

// ---------------------------------------------------------------------------------------
// Codes longer than 16 bits. Nine literals counted like a Fibonacci series above the 305
// symbols never used push those to 17 edges below the root (the root then counts about
// 22000); the encoder's symbol writer must send such paths whole and the decoder must read
// them. Greedy parsing of real data does not produce such statistics, so the items are
// written with the encoder's own WriteSymbol and read back with Decode.

unsigned LeafDepth(const detail::HuffmanModel& model, unsigned symbol) {
  unsigned depth = 0;
  for (unsigned k = model.Parent()[627 + symbol]; k != 626; k = model.Parent()[k]) ++depth;
  return depth;
}

TEST(LzhLongCodes, PathsDeeperThanSixteenEdgesRoundTrip) {
  Bytes data;
  const unsigned counts[] = {159, 305, 465, 771, 1237, 2009, 3247, 5257, 8505};
  for (unsigned j = 0; j < 9; ++j) data.insert(data.end(), counts[j], static_cast<std::uint8_t>('A' + j));
  corpus::Rng rng(3);
  for (std::size_t i = data.size() - 1; i > 0; --i) {
    std::swap(data[i], data[rng.Below(static_cast<std::uint32_t>(i + 1))]);
  }

  detail::Tables tables;
  detail::HuffmanModel model(tables);
  model.InitModel();
  Bytes stream;
  auto sink = [&](std::uint8_t b) { stream.push_back(b); };
  detail::BitWriter<decltype(sink)> out(sink);
  std::vector<unsigned> depths;
  auto write = [&](std::uint8_t b) {
    depths.push_back(LeafDepth(model, b));
    detail::WriteSymbol(out, model, b);
  };
  for (std::uint8_t b : data) write(b);
  // Then the literals that now lie deepest, each once.
  for (unsigned b = 0; b < 256; ++b) {
    if (LeafDepth(model, b) > 16) {
      data.push_back(static_cast<std::uint8_t>(b));
      write(static_cast<std::uint8_t>(b));
    }
  }
  out.FlushBits();

  const unsigned deepest = *std::max_element(depths.begin(), depths.end());
  EXPECT_GE(deepest, 17u);
  // The decoder reads every code with the length it had when it was written.
  const std::vector<CodedItem> items = Items(stream, static_cast<std::int32_t>(data.size()));
  ASSERT_EQ(items.size(), data.size());
  std::size_t long_codes = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(items[i].code_bits, depths[i]) << i;
    if (depths[i] > 16) ++long_codes;
  }
  EXPECT_GT(long_codes, 0u);
  EXPECT_EQ(Decode(stream, static_cast<std::int32_t>(data.size())), data);
}

// ---------------------------------------------------------------------------------------
// The match finder's word-wise comparison against a byte-wise one.

TEST(LzhSearch, CommonPrefixFindsFirstDifference) {
  std::uint8_t a[64];
  std::uint8_t b[64];
  corpus::Rng rng(8);
  for (unsigned diff = 1; diff <= 60; ++diff) {
    for (int trial = 0; trial < 4; ++trial) {
      for (int i = 0; i < 64; ++i) a[i] = b[i] = static_cast<std::uint8_t>(rng.Next() >> 56);
      if (diff < 60) {
        b[diff] = static_cast<std::uint8_t>(a[diff] + 1 + rng.Below(255));
      }
      int cmp = 99;
      EXPECT_EQ(detail::SearchTrees::CommonPrefix(a, b, cmp), diff);
      if (diff < 60) {
        EXPECT_EQ(cmp > 0, a[diff] > b[diff]);
        EXPECT_NE(cmp, 0);
      } else {
        EXPECT_EQ(cmp, 0);
      }
    }
  }
}

}  // namespace
}  // namespace lumetra::lzh
