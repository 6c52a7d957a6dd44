// LZRW1/KH block coder against LZ4, both on the same 32768-byte blocks of the same corpora
// in the same run. Throughput counts uncompressed bytes; "ratio" is coded / original bytes.
// Every coder's output is decoded and compared once, outside the timed loops.
//
// Corpora (about 4 MB each, built at start-up):
//   text    English-like prose from a fixed seed (Zipf-distributed vocabulary, punctuation,
//           line breaks)
//   binary  the ELF executables of /usr/bin in name order; a synthetic executable-like mix
//           (code-like bytes, tables of little-endian integers, padding, strings) where
//           /usr/bin is not readable
//   random  bytes from a fixed seed
//   zeros   all zero
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "LZRW1KH/lzrw1kh.h"
#include "test_support/seeded.h"

namespace {

using lumetra::lzrw1kh::CompressBound;
using lumetra::lzrw1kh::DecodeStatus;
using lumetra::lzrw1kh::kMaxBlockSize;
using lumetra::lzrw1kh::TLZR;
using lumetra::test_support::Bytes;

// Each corpus is 4 << 20 = 4194304 bytes, which splits into exactly 128 blocks of kMaxBlockSize,
// so no corpus ends in a short block.
constexpr std::size_t kCorpusSize = 4u << 20;

// All words and all choices come from one seeded generator, so every run codes identical text. The
// result is cut to exactly size bytes.
Bytes EnglishLikeText(std::size_t size) {
  // A vocabulary of common words followed by generated ones; word k is drawn with weight
  // 1/(k+1), as in natural text.
  std::vector<std::string> words = {
      "the",    "of",    "and",  "to",   "a",      "in",   "is",    "it",   "you",   "that",
      "he",     "was",   "for",  "on",   "are",    "with", "as",    "his",  "they",  "be",
      "at",     "one",   "have", "this", "from",   "or",   "had",   "by",   "not",   "word",
      "but",    "what",  "some", "we",   "can",    "out",  "other", "were", "all",   "there",
      "when",   "up",    "use",  "your", "how",    "said", "an",    "each", "she",   "which",
      "do",     "their", "time", "if",   "will",   "way",  "about", "many", "then",  "them",
      "write",  "would", "like", "so",   "these",  "her",  "long",  "make", "thing", "see",
      "him",    "two",   "has",  "look", "more",   "day",  "could", "go",   "come",  "did",
      "number", "sound", "no",   "most", "people", "my",   "over",  "know", "water", "than",
      "call",   "first", "who",  "may",  "down",   "side", "been",  "now",  "find"};
  // With the seed fixed, the generated words and the drawn word sequence repeat from run to run.
  std::mt19937 rng(20240601);
  const char* const syllables[] = {"ka",  "ter", "mon", "li",   "sha", "pre", "vi", "dor", "al",
                                   "ent", "ing", "ous", "tion", "re",  "co",  "un", "st",  "ble"};
  // Adds made-up words of two to four syllables until the vocabulary holds 2000 entries. A
  // generated word may repeat another one or a listed word.
  while (words.size() < 2000) {
    std::string w;
    const int parts = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < parts; ++i) w += syllables[rng() % std::size(syllables)];
    words.push_back(w);
  }
  std::vector<double> weights(words.size());
  // Weight 1/(k+1) makes entry k about k+1 times rarer than the first: "the" has weight 1, the
  // hundredth entry 0.01. discrete_distribution normalises the weights itself.
  for (std::size_t k = 0; k < weights.size(); ++k) weights[k] = 1.0 / static_cast<double>(k + 1);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());

  std::string text;
  text.reserve(size + 64);
  std::size_t line = 0;
  bool sentence_start = true;
  while (text.size() < size) {
    std::string w = words[pick(rng)];
    // Capitalises by shifting the first letter from 'a'..'z' to 'A'..'Z'. Every vocabulary entry
    // starts with a lower-case letter, so the arithmetic stays in range.
    if (sentence_start) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    sentence_start = false;
    text += w;
    line += w.size();
    // One draw decides punctuation. Values 0..6 end the sentence with a period (7 in 100), values
    // 7..11 add a comma (5 in 100), and the rest add nothing.
    const unsigned r = rng() % 100;
    if (r < 7) {
      text += '.';
      sentence_start = true;
    } else if (r < 12) {
      text += ',';
    }
    // line counts the letters of words and the spaces between them, but not punctuation. Once it
    // passes 70, the separator becomes a newline and the count restarts.
    if (line > 70) {
      text += '\n';
      line = 0;
    } else {
      text += ' ';
      ++line;
    }
  }
  // The loop stops only after passing size, so the last word and its separator may overshoot.
  // resize trims the text to exactly size bytes.
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

// Builds executable-like bytes from a fixed seed and is used when /usr/bin cannot fill the binary
// corpus. The output is cut to exactly size bytes.
Bytes SyntheticExecutable(std::size_t size) {
  std::mt19937 rng(424242);
  Bytes out;
  out.reserve(size + 256);
  // A small set of "instruction" byte sequences, reused as compilers do.
  std::vector<Bytes> ops;
  // Makes 300 "instruction" sequences of 2 to 7 bytes. Three bytes in four fall in 0x40..0x7F and
  // the rest take any value, so the sequences share many byte values.
  for (int i = 0; i < 300; ++i) {
    Bytes op(2 + rng() % 6);
    for (auto& b : op) b = static_cast<std::uint8_t>(rng() % 4 ? rng() % 64 + 0x40 : rng());
    ops.push_back(op);
  }
  while (out.size() < size) {
    // Values 0..5 (six in ten) emit code, 6..7 an address table, 8 padding and 9 symbol names.
    const unsigned kind = rng() % 10;
    if (kind < 6) {  // code
      for (int i = 0; i < 40; ++i) {
        // Taking the smaller of two uniform indices skews picks toward the front: index 0 has a
        // chance of about 2/300 and index 299 only 1/90000. A few sequences therefore recur often.
        const Bytes& op = ops[std::min<std::size_t>(rng() % 300, rng() % 300)];
        out.insert(out.end(), op.begin(), op.end());
        // After one sequence in three come four operand bytes: two random, then two zeros.
        if (rng() % 3 == 0)
          for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(k < 2 ? rng() : 0));
      }
    } else if (kind < 8) {  // table of 32-bit little-endian addresses
      // The table starts at 0x00400000 plus 0..65535. Each of its 32 entries rises by 4..67 and is
      // written least significant byte first, so a table is 128 bytes.
      std::uint32_t v = 0x00400000 + (rng() & 0xFFFF);
      for (int i = 0; i < 32; ++i, v += 4 + rng() % 64)
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    } else if (kind < 9) {  // padding
      // Appends 8 to 127 zero bytes.
      out.insert(out.end(), 8 + rng() % 120, 0);
    } else {  // symbol names
      const char* const parts[] = {"get", "set", "Stream", "Block", "init", "_impl", "Size"};
      // Appends six fragments, each followed by a NUL half the time, so names run together as in a
      // string table.
      for (int i = 0; i < 6; ++i) {
        const char* p = parts[rng() % std::size(parts)];
        out.insert(out.end(), p, p + std::strlen(p));
        if (rng() % 2) out.push_back(0);
      }
    }
  }
  out.resize(size);
  return out;
}

// Concatenates ELF files from /usr/bin in path order until size bytes. It returns fewer bytes when
// the directory is missing, unreadable or holds too little, and Corpora checks for that.
Bytes ExecutablesFromUsrBin(std::size_t size) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error_code overloads turn a missing or unreadable directory into an empty listing rather
  // than an exception. Symbolic links are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/bin", ec)) {
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  Bytes out;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    // Only files that begin with the four ELF magic bytes are taken. Files shorter than four bytes
    // fail the read and are skipped too.
    if (!in.read(magic, 4) || std::memcmp(magic,
                                          "\x7f"
                                          "ELF",
                                          4) != 0)
      continue;
    // Rewinds so that the copy includes the magic bytes just checked.
    in.seekg(0);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // take is clamped to the room left, so out never grows past size, and the loop ends as soon as
    // out is full.
    const std::size_t take = std::min(file.size(), size - out.size());
    out.insert(out.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(take));
    if (out.size() == size) break;
  }
  return out;
}

Bytes RandomBytes(std::size_t size) { return lumetra::test_support::MersenneBytes(size, 1); }

// A named corpus, viewed as consecutive blocks of kMaxBlockSize bytes.
struct Corpus {
  std::string name;
  Bytes data;
  // Ceiling division: 40000 bytes would give 2 blocks, and 4194304 bytes give 128.
  std::size_t blocks() const { return (data.size() + kMaxBlockSize - 1) / kMaxBlockSize; }
  std::span<const std::uint8_t> block(std::size_t i) const {
    const std::size_t start = i * kMaxBlockSize;
    // The last block takes what remains: with 40000 bytes, block 1 starts at 32768 and holds 7232
    // bytes. i must be below blocks().
    return {data.data() + start, std::min(kMaxBlockSize, data.size() - start)};
  }
};

const std::vector<Corpus>& Corpora() {
  // The vector is built on the first call and held in a function-local static. The benchmarks
  // registered in main keep pointers to its elements, so it must not change after construction.
  static const std::vector<Corpus> corpora = [] {
    std::vector<Corpus> c;
    c.push_back({"text", EnglishLikeText(kCorpusSize)});
    Bytes bin = ExecutablesFromUsrBin(kCorpusSize);
    // /usr/bin is used only when it filled all 4 MiB; otherwise the synthetic mix takes its place.
    // The name records which source was used.
    if (bin.size() == kCorpusSize) {
      c.push_back({"binary(/usr/bin)", std::move(bin)});
    } else {
      c.push_back({"binary(synthetic)", SyntheticExecutable(kCorpusSize)});
    }
    c.push_back({"random", RandomBytes(kCorpusSize)});
    c.push_back({"zeros", Bytes(kCorpusSize, 0)});
    return c;
  }();
  return corpora;
}

// Each corpus coded block by block: one slot of fixed capacity per block.
struct Coded {
  // Capacity of each block's slot. Block i's coded bytes start at i * slot in bytes.
  std::size_t slot = 0;
  Bytes bytes;
  // Coded length of each block, in block order. total() sums them for the ratio counter.
  std::vector<std::size_t> lengths;
  std::size_t total() const {
    std::size_t t = 0;
    for (std::size_t l : lengths) t += l;
    return t;
  }
};

// Adapter that gives CompressAll, Verify and the benchmarks one interface. Lz4Coder below has the
// same members.
struct Lzrw1khCoder {
  static constexpr const char* kName = "LZRW1KH";
  TLZR coder;
  // The worst-case coded size of a full block, so any block fits its slot whatever the data.
  static std::size_t Slot() { return CompressBound(kMaxBlockSize); }
  std::size_t Compress(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t cap) {
    return coder.CompressBlock(in, {out, cap});
  }
  static bool Decompress(const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                         std::size_t cap, std::size_t expected) {
    const auto r = TLZR::DecompressBlock({in, len}, {out, cap});
    // A block passes only when decoding reports Ok and produced exactly the original block length.
    return r.status == DecodeStatus::Ok && r.produced == expected;
  }
};

struct Lz4Coder {
  static constexpr const char* kName = "LZ4";
  // LZ4's bound for a full block, so compressing into a slot cannot run out of room.
  static std::size_t Slot() { return static_cast<std::size_t>(LZ4_compressBound(kMaxBlockSize)); }
  std::size_t Compress(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t cap) {
    return static_cast<std::size_t>(
        LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out),
                             static_cast<int>(in.size()), static_cast<int>(cap)));
  }
  static bool Decompress(const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                         std::size_t cap, std::size_t expected) {
    const int r =
        LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                            static_cast<int>(len), static_cast<int>(cap));
    // LZ4_decompress_safe returns a negative value on malformed input and otherwise the decoded
    // byte count, which must equal the block length.
    return r >= 0 && static_cast<std::size_t>(r) == expected;
  }
};

template <typename C>
Coded CompressAll(C& coder, const Corpus& corpus) {
  // Writes block i into slot i in one pass; the lengths record how much of each slot is used.
  Coded coded;
  coded.slot = C::Slot();
  // One allocation for all slots (128 of them for a 4 MiB corpus), so the timed loops never
  // allocate.
  coded.bytes.resize(coded.slot * corpus.blocks());
  for (std::size_t i = 0; i < corpus.blocks(); ++i) {
    coded.lengths.push_back(
        coder.Compress(corpus.block(i), coded.bytes.data() + i * coded.slot, coded.slot));
  }
  return coded;
}

// Decodes every block once and compares it with the corpus; aborts the run on a mismatch.
template <typename C>
void Verify(const Coded& coded, const Corpus& corpus) {
  Bytes out(kMaxBlockSize + 16);
  for (std::size_t i = 0; i < corpus.blocks(); ++i) {
    const auto block = corpus.block(i);
    // Decompress checks the decoded length; std::equal then compares the first block.size() bytes
    // of out with the block.
    if (!C::Decompress(coded.bytes.data() + i * coded.slot, coded.lengths[i], out.data(),
                       out.size(), block.size()) ||
        !std::equal(block.begin(), block.end(), out.begin())) {
      std::fprintf(stderr, "%s: block %zu of %s does not decode to its input\n", C::kName, i,
                   corpus.name.c_str());
      // Aborts the whole run rather than skipping one benchmark, so no figure is reported for
      // coded data that does not round-trip.
      std::abort();
    }
  }
}

template <typename C>
void BM_Compress(benchmark::State& state, const Corpus* corpus) {
  C coder;
  // Coding and verifying once before the loop keeps the check out of the timing. The loop then
  // recompresses every block into the same slots.
  Coded coded = CompressAll(coder, *corpus);
  Verify<C>(coded, *corpus);
  for (auto _ : state) {
    for (std::size_t i = 0; i < corpus->blocks(); ++i) {
      coded.lengths[i] =
          coder.Compress(corpus->block(i), coded.bytes.data() + i * coded.slot, coded.slot);
    }
    // The loop never reads coded.bytes. DoNotOptimize and ClobberMemory keep the compiler from
    // dropping the stores into it.
    benchmark::DoNotOptimize(coded.bytes.data());
    benchmark::ClobberMemory();
  }
  // Throughput counts the uncompressed bytes of the whole corpus for each iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->data.size()));
  state.SetLabel(corpus->name);
  // The ratio uses the lengths written by the last timed pass.
  state.counters["ratio"] =
      static_cast<double>(coded.total()) / static_cast<double>(corpus->data.size());
}

template <typename C>
void BM_Decompress(benchmark::State& state, const Corpus* corpus) {
  C coder;
  const Coded coded = CompressAll(coder, *corpus);
  Verify<C>(coded, *corpus);
  // The component's block buffer size: 32768 bytes plus 16.
  Bytes out(kMaxBlockSize + 16);
  for (auto _ : state) {
    for (std::size_t i = 0; i < corpus->blocks(); ++i) {
      // Every block decodes into the same out buffer, overwriting the one before. ok is only kept
      // alive here; Verify has already checked every block once.
      const bool ok = C::Decompress(coded.bytes.data() + i * coded.slot, coded.lengths[i],
                                    out.data(), out.size(), corpus->block(i).size());
      benchmark::DoNotOptimize(ok);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->data.size()));
  state.SetLabel(corpus->name);
  state.counters["ratio"] =
      static_cast<double>(coded.total()) / static_cast<double>(corpus->data.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Returns 1 when arguments remain that benchmark::Initialize did not consume.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const Corpus& corpus : Corpora()) {
    // Keeps the name up to '(' so that both binary sources register as "binary". The label still
    // shows the full name.
    const std::string name = corpus.name.substr(0, corpus.name.find('('));
    // Registers four benchmarks per corpus: compress and decompress for each coder. &corpus points
    // into the static vector from Corpora, so it outlives the run.
    benchmark::RegisterBenchmark(("Compress/LZRW1KH/" + name).c_str(), BM_Compress<Lzrw1khCoder>,
                                 &corpus);
    benchmark::RegisterBenchmark(("Compress/LZ4/" + name).c_str(), BM_Compress<Lz4Coder>, &corpus);
    benchmark::RegisterBenchmark(("Decompress/LZRW1KH/" + name).c_str(),
                                 BM_Decompress<Lzrw1khCoder>, &corpus);
    benchmark::RegisterBenchmark(("Decompress/LZ4/" + name).c_str(), BM_Decompress<Lz4Coder>,
                                 &corpus);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
