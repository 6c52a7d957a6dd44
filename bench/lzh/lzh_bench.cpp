// Throughput of the LZH coder beside zlib (compress2 at level 9, uncompress) on the same
// data in the same run. LzhEncode/LzhDecode drive the coder through TLZHGetBytes/TLZHPutBytes
// method references, one byte per call, as outside callers do; the *Buffers variants run
// the same coding loops with buffers in hand, as the compression component runs them.
//
// Corpora, 4 MiB each, generated from fixed seeds: English-like text, a synthetic
// executable, random bytes, zeros; "binaries": the files of /usr/bin (in name order)
// concatenated to 4 MiB, when that directory is readable; "mixed": installer-like content
// (executables, an uncompressed bitmap, 8- and 16-bit WAV, text) in fifths.
//
// LzhEncodeAhead runs the encoder's match search on a second thread ahead of the coding (as
// the component does for inputs of 64 KiB or more). Times are wall-clock times, so that the
// two-thread encoder compares with the others; on a busy machine compare figures of one run.
//
// Counters: bytes_per_second counts uncompressed bytes in both directions; "ratio" is
// uncompressed size / compressed size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lzh/lzh.h"
#include "lzh/lzh_internal.h"
#include "lzh/lzh_pipeline.h"
#include "lzh_corpus.h"

namespace {

using lumetra::lzh::TLZH;
using lumetra::lzh::TLZHGetBytes;
using lumetra::lzh::TLZHPutBytes;
using Bytes = lumetra::lzh::corpus::Bytes;

// 4 MiB, 4194304 bytes; Mixed splits this into fifths.
constexpr std::size_t kCorpusSize = 4u << 20;

// Reads whole files from /usr/bin in path order until at least kCorpusSize bytes, then cuts to
// exactly that size. It returns less when the directory is missing, unreadable or holds too
// little.
Bytes UsrBinBinaries() {
  Bytes out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/bin", ec)) {
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the first two bytes are tested: 0x7F, then 'E'.
    if (data.size() < 4 || data[0] != 0x7F || data[1] != 'E') continue;  // ELF files only
    out.insert(out.end(), data.begin(), data.end());
    if (out.size() >= kCorpusSize) break;
  }
  // Whole files are appended, so the last one usually overshoots and is trimmed here.
  if (out.size() > kCorpusSize) out.resize(kCorpusSize);
  return out;
}

// Installer-like content in fifths: executables (the binaries above, else the synthetic
// executable), an uncompressed 24-bit bitmap, 8- and 16-bit PCM WAV of mixed tones, text.
Bytes Mixed(const Bytes& binaries) {
  namespace corpus = lumetra::lzh::corpus;
  // part = 4194304 / 5 = 838860 bytes. Four parts take 3355440 bytes, and the text fills the
  // remaining 838864.
  const std::size_t part = kCorpusSize / 5;
  corpus::Rng rng(11);
  // The executable fifth comes from binaries when they hold at least one part, and from
  // corpus::Executable otherwise.
  Bytes out = binaries.size() >= part ? Bytes(binaries.begin(), binaries.begin() + part)
                                      : corpus::Executable(part);
  // Bitmap: "BM" header, then rows of gradients crossed by filled rectangles, a little noise.
  const unsigned width = 640;
  const std::size_t bitmap_start = out.size();
  const char header[] = "BM";
  out.insert(out.end(), header, header + 2);
  // Only "BM" is set; the rest of the 54-byte header stays zero.
  out.resize(bitmap_start + 54, 0);
  struct Rect { unsigned x, y, w, h; std::uint8_t rgb[3]; };
  std::vector<Rect> rects;
  // Places 40 rectangles of 20 to 199 pixels a side, each in a random colour, within 640 columns
  // and rows 0..999.
  for (int i = 0; i < 40; ++i) {
    rects.push_back({rng.Below(width), rng.Below(1000), 20 + rng.Below(180), 20 + rng.Below(180),
                     {static_cast<std::uint8_t>(rng.Below(256)), static_cast<std::uint8_t>(rng.Below(256)),
                      static_cast<std::uint8_t>(rng.Below(256))}});
  }
  // Each row is 640 three-byte pixels, 1920 bytes. (838860 − 54) / 1920 ≈ 436.9, so 437 rows fill
  // the fifth, the last one in part.
  for (unsigned y = 0; out.size() < bitmap_start + part; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      std::uint8_t px[3] = {static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(2 * x),
                            static_cast<std::uint8_t>(y / 2)};
      for (const Rect& r : rects) {
        // Where rectangles overlap, the later one in the list wins.
        if (x >= r.x && x < r.x + r.w && y % 1000 >= r.y && y % 1000 < r.y + r.h) std::copy_n(r.rgb, 3, px);
      }
      // About one pixel in 80 gets one channel replaced by a random value.
      if (rng.Below(80) == 0) px[rng.Below(3)] = static_cast<std::uint8_t>(rng.Below(256));
      out.insert(out.end(), px, px + 3);
    }
  }
  // Cuts the partial last row so that the bitmap is exactly one part, header included.
  out.resize(bitmap_start + part);
  // WAV, 8 and 16 bits: a sum of four tones at 22050 Hz with a little noise.
  for (int bits : {8, 16}) {
    const std::size_t wav_start = out.size();
    // The first 16 bytes are written here: RIFF, four placeholder bytes, WAVE and "fmt ". The rest
    // of the 44-byte header stays zero.
    const char riff[] = "RIFF....WAVEfmt ";
    out.insert(out.end(), riff, riff + 16);
    out.resize(wav_start + 44, 0);
    double freq[4], amp[4];
    for (int k = 0; k < 4; ++k) {
      // Frequencies are 110 to 1759 Hz and amplitudes 0.1 to 0.299. Four tones can sum past 1,
      // hence the clamp below.
      freq[k] = 110.0 + rng.Below(1650);
      amp[k] = 0.1 + rng.Below(200) / 1000.0;
    }
    for (std::size_t i = 0; out.size() < wav_start + part; ++i) {
      const double t = static_cast<double>(i) / 22050.0;
      // Noise of at most ±0.02: (0..999 − 500) / 25000.
      double v = (static_cast<double>(rng.Below(1000)) - 500.0) / 25000.0;
      for (int k = 0; k < 4; ++k) v += amp[k] * std::sin(2 * 3.141592653589793 * freq[k] * t);
      v = std::clamp(v, -1.0, 1.0);
      if (bits == 8) {
        // 8-bit samples are unsigned and centred on 128: v = 0 gives 128, v = 1 gives 255 and v =
        // −1 gives 1.
        out.push_back(static_cast<std::uint8_t>(128 + 127 * v));
      } else {
        const auto sample = static_cast<std::int16_t>(32767 * v);
        // 16-bit samples are signed and written low byte first.
        out.push_back(static_cast<std::uint8_t>(sample & 0xFF));
        out.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
      }
    }
    // Cuts the overshoot so that each WAV is exactly one part; a 16-bit sample may be split here.
    out.resize(wav_start + part);
  }
  // The text takes what remains, 838864 bytes, so the result is exactly kCorpusSize.
  const Bytes text = corpus::Text(kCorpusSize - out.size());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// A buffer served one byte per call, as the component's block reader does.
class MemorySource {
 public:
  // Holds raw pointers into data, which must outlive the source.
  explicit MemorySource(const Bytes& data) : pos_(data.data()), end_(data.data() + data.size()) {}
  // Ignores the requested count and delivers at most one byte per call. actual = 0 is how the
  // coder learns that the input is exhausted.
  void Get(void* buffer, std::uint16_t, std::uint16_t& actual) {
    if (pos_ == end_) {
      actual = 0;
      return;
    }
    *static_cast<std::uint8_t*>(buffer) = *pos_++;
    actual = 1;
  }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

class MemorySink {
 public:
  // Clears the target so that a reused vector holds only this run's output; clear keeps the
  // vector's capacity.
  explicit MemorySink(Bytes& out) : out_(out) { out_.clear(); }
  // Appends exactly one byte whatever count is passed, and reports 1.
  void Put(const void* buffer, std::uint16_t, std::uint16_t& actual) {
    out_.push_back(*static_cast<const std::uint8_t*>(buffer));
    actual = 1;
  }

 private:
  Bytes& out_;
};

void LzhEncode(TLZH& coder, const Bytes& input, Bytes& output) {
  MemorySource source(input);
  MemorySink sink(output);
  std::int32_t count = 0;
  // Bind ties each method reference to its object. source and sink live in this frame and must
  // outlast Encode.
  coder.Encode(count, TLZHGetBytes::Bind<&MemorySource::Get>(source),
               TLZHPutBytes::Bind<&MemorySink::Put>(sink));
}

void LzhDecode(TLZH& coder, const Bytes& stream, std::int32_t size, Bytes& output) {
  MemorySource source(stream);
  MemorySink sink(output);
  // size is the length of the original data; every caller passes input->size().
  coder.Decode(size, TLZHGetBytes::Bind<&MemorySource::Get>(source),
               TLZHPutBytes::Bind<&MemorySink::Put>(sink));
}

// The coding loops instantiated with buffers in hand, as the compression component runs
// them over its block buffers: inline byte functors, and room for a whole match at once.
struct BufferSource {
  const std::uint8_t* pos;
  const std::uint8_t* end;
  // Returns false at the end of the buffer, and true with the next byte otherwise.
  bool operator()(std::uint8_t& byte) {
    if (pos == end) return false;
    byte = *pos++;
    return true;
  }
};

struct BufferSink {
  std::uint8_t* pos;
  std::uint8_t* end;
  void operator()(std::uint8_t byte) {
    // Writing past the buffer aborts the run, so an undersized output buffer shows up as a crash
    // and not as a wrong figure.
    if (pos == end) std::abort();
    *pos++ = byte;
  }
  // Reserves n contiguous bytes for a whole match. It returns where they begin and advances pos,
  // or returns nullptr without moving when fewer than n remain.
  std::uint8_t* Room(unsigned n) {
    if (static_cast<std::size_t>(end - pos) < n) return nullptr;
    std::uint8_t* const at = pos;
    pos += n;
    return at;
  }
};

std::size_t LzhEncodeBuffers(const Bytes& input, Bytes& output) {
  // Fresh Tables on every call, so each encode starts from the same state.
  lumetra::lzh::detail::Tables tables;
  // Leaves room for a quarter more than the input plus 64 bytes: 4194304 input bytes give 5242944.
  // The return value is the count actually written.
  output.resize(input.size() + input.size() / 4 + 64);
  BufferSource source{input.data(), input.data() + input.size()};
  BufferSink sink{output.data(), output.data() + output.size()};
  lumetra::lzh::detail::EncodeStream(tables, source, sink);
  return static_cast<std::size_t>(sink.pos - output.data());
}

// The same with the match search on a thread of its own, ahead of the coding.
std::size_t LzhEncodeAheadBuffers(const Bytes& input, Bytes& output) {
  lumetra::lzh::detail::Tables tables;
  output.resize(input.size() + input.size() / 4 + 64);
  const std::uint8_t* pos = input.data();
  const std::uint8_t* const end = input.data() + input.size();
  // The reader accepts the second argument it is given and ignores it.
  auto reader = [&](std::uint8_t& byte, auto& /*notes*/) {
    if (pos == end) return false;
    byte = *pos++;
    return true;
  };
  // replay ignores the value it is given.
  auto replay = [](std::uint32_t) {};
  BufferSink sink{output.data(), output.data() + output.size()};
  lumetra::lzh::detail::EncodeStreamAhead(tables, reader, sink, replay);
  return static_cast<std::size_t>(sink.pos - output.data());
}

void LzhDecodeBuffers(const Bytes& stream, std::int32_t size, Bytes& output) {
  lumetra::lzh::detail::Tables tables;
  // Gives 64 bytes of slack beyond size, then shrinks to what was written.
  output.resize(static_cast<std::size_t>(size) + 64);
  BufferSource source{stream.data(), stream.data() + stream.size()};
  BufferSink sink{output.data(), output.data() + output.size()};
  lumetra::lzh::detail::DecodeStream(tables, size, source, sink);
  output.resize(static_cast<std::size_t>(sink.pos - output.data()));
}

Bytes ZlibCompress(const Bytes& input) {
  // compressBound is the largest zlib output for this input length, so level 9 fits. compress2
  // sets size to the actual length.
  uLongf size = compressBound(input.size());
  Bytes out(size);
  if (compress2(out.data(), &size, input.data(), input.size(), 9) != Z_OK) std::abort();
  out.resize(size);
  return out;
}

// SkipWithError marks the benchmark as failed. Callers return before the timed loop, so no
// iterations run.
void Fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

void BM_LzhEncode(benchmark::State& state, const std::string& name, const Bytes* input) {
  TLZH coder;
  Bytes stream;
  // Reserving up front lets later encodes append into existing capacity, since MemorySink's clear
  // keeps it.
  stream.reserve(input->size() + input->size() / 8 + 64);
  LzhEncode(coder, *input, stream);
  Bytes check;
  check.reserve(input->size() + 64);
  LzhDecode(coder, stream, static_cast<std::int32_t>(input->size()), check);
  // The round trip is checked once, untimed; on a mismatch the benchmark is skipped.
  if (check != *input) return Fail(state, "LZH round trip differs");
  for (auto _ : state) {
    LzhEncode(coder, *input, stream);
    benchmark::DoNotOptimize(stream.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
  state.SetLabel(name);
  // Here ratio is uncompressed / compressed, so 4.0 means a quarter of the size.
  state.counters["ratio"] = static_cast<double>(input->size()) / static_cast<double>(stream.size());
}

void BM_LzhDecode(benchmark::State& state, const std::string& name, const Bytes* input) {
  TLZH coder;
  Bytes stream;
  LzhEncode(coder, *input, stream);
  Bytes output;
  output.reserve(input->size() + 64);
  LzhDecode(coder, stream, static_cast<std::int32_t>(input->size()), output);
  if (output != *input) return Fail(state, "LZH decoded data differs");
  for (auto _ : state) {
    LzhDecode(coder, stream, static_cast<std::int32_t>(input->size()), output);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
  state.SetLabel(name);
  state.counters["ratio"] = static_cast<double>(input->size()) / static_cast<double>(stream.size());
}

void BM_LzhEncodeBuffers(benchmark::State& state, const std::string& name, const Bytes* input) {
  TLZH coder;
  Bytes reference;
  LzhEncode(coder, *input, reference);
  Bytes stream;
  stream.resize(LzhEncodeBuffers(*input, stream));
  // The buffer path must produce the same stream, byte for byte, as the method-reference path. The
  // ratio then uses that reference stream.
  if (stream != reference) return Fail(state, "LZH streams of the two paths differ");
  for (auto _ : state) {
    // Each call resizes stream back to the bound and rewrites it; the returned length is only kept
    // alive.
    benchmark::DoNotOptimize(LzhEncodeBuffers(*input, stream));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
  state.SetLabel(name);
  state.counters["ratio"] = static_cast<double>(input->size()) / static_cast<double>(reference.size());
}

void BM_LzhEncodeAhead(benchmark::State& state, const std::string& name, const Bytes* input) {
  TLZH coder;
  Bytes reference;
  LzhEncode(coder, *input, reference);
  Bytes stream;
  stream.resize(LzhEncodeAheadBuffers(*input, stream));
  // The two-thread encoder must also produce exactly the single-thread stream.
  if (stream != reference) return Fail(state, "LZH streams of the two paths differ");
  for (auto _ : state) {
    benchmark::DoNotOptimize(LzhEncodeAheadBuffers(*input, stream));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
  state.SetLabel(name);
  state.counters["ratio"] = static_cast<double>(input->size()) / static_cast<double>(reference.size());
}

void BM_LzhDecodeBuffers(benchmark::State& state, const std::string& name, const Bytes* input) {
  TLZH coder;
  Bytes stream;
  LzhEncode(coder, *input, stream);
  Bytes output;
  LzhDecodeBuffers(stream, static_cast<std::int32_t>(input->size()), output);
  if (output != *input) return Fail(state, "LZH decoded data differs");
  for (auto _ : state) {
    LzhDecodeBuffers(stream, static_cast<std::int32_t>(input->size()), output);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
  state.SetLabel(name);
  state.counters["ratio"] = static_cast<double>(input->size()) / static_cast<double>(stream.size());
}

void BM_ZlibCompress9(benchmark::State& state, const std::string& name, const Bytes* input) {
  Bytes stream = ZlibCompress(*input);
  Bytes scratch(compressBound(input->size()));
  for (auto _ : state) {
    // compress2 overwrites size with the compressed length, so size is reset to the full capacity
    // on every iteration.
    uLongf size = scratch.size();
    compress2(scratch.data(), &size, input->data(), input->size(), 9);
    benchmark::DoNotOptimize(scratch.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
  state.SetLabel(name);
  state.counters["ratio"] = static_cast<double>(input->size()) / static_cast<double>(stream.size());
}

void BM_ZlibUncompress(benchmark::State& state, const std::string& name, const Bytes* input) {
  const Bytes stream = ZlibCompress(*input);
  Bytes output(input->size());
  uLongf size = output.size();
  if (uncompress(output.data(), &size, stream.data(), stream.size()) != Z_OK ||
      output != *input) {
    return Fail(state, "zlib round trip differs");
  }
  for (auto _ : state) {
    // uncompress writes back the produced length, so size is reset before each call.
    size = output.size();
    uncompress(output.data(), &size, stream.data(), stream.size());
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
  state.SetLabel(name);
  state.counters["ratio"] = static_cast<double>(input->size()) / static_cast<double>(stream.size());
}

}  // namespace

int main(int argc, char** argv) {
  namespace corpus = lumetra::lzh::corpus;
  // Static, so names and data stay put while registered benchmarks hold name and &data. All
  // entries are added before any pointer is taken, because emplace_back may move them.
  static std::vector<std::pair<std::string, Bytes>> corpora;
  corpora.emplace_back("text", corpus::Text(kCorpusSize));
  corpora.emplace_back("executable", corpus::Executable(kCorpusSize));
  Bytes binaries = UsrBinBinaries();
  // Mixed must read binaries before they are moved into corpora below.
  Bytes mixed = Mixed(binaries);
  // "binaries" is listed only when /usr/bin filled all 4 MiB; otherwise there are five corpora.
  if (binaries.size() == kCorpusSize) corpora.emplace_back("binaries", std::move(binaries));
  corpora.emplace_back("mixed", std::move(mixed));
  corpora.emplace_back("random", corpus::Random(kCorpusSize));
  corpora.emplace_back("zeros", corpus::Zeros(kCorpusSize));

  using Fn = void (*)(benchmark::State&, const std::string&, const Bytes*);
  const std::pair<const char*, Fn> benches[] = {{"LzhEncode", BM_LzhEncode},
                                                {"LzhEncodeBuffers", BM_LzhEncodeBuffers},
                                                {"LzhEncodeAhead", BM_LzhEncodeAhead},
                                                {"ZlibCompress9", BM_ZlibCompress9},
                                                {"LzhDecode", BM_LzhDecode},
                                                {"LzhDecodeBuffers", BM_LzhDecodeBuffers},
                                                {"ZlibUncompress", BM_ZlibUncompress}};
  for (const auto& [name, data] : corpora) {
    for (const auto& [bench, fn] : benches) {
      // Registers seven benchmarks per corpus, named bench/corpus. Each reports in milliseconds,
      // runs for at least 0.5 s and is timed on the wall clock.
      benchmark::RegisterBenchmark((std::string(bench) + "/" + name).c_str(), fn, name, &data)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5)
          ->UseRealTime();
    }
  }
  // Initialize runs after registration and still parses the benchmark flags before
  // RunSpecifiedBenchmarks.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
