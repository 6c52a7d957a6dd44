// Throughput of the LZH coder beside zlib (compress2 at level 9, uncompress) on the same
// data in the same run. LzhEncode/LzhDecode drive the coder through TLZHGetBytes/TLZHPutBytes
// method references, one byte per call, as outside callers do; the *Buffers variants run
// the same coding loops with buffers in hand, as the compression component runs them.
//
// Corpora, 4 MiB each, generated from fixed seeds: English-like text, a synthetic
// executable, random bytes, zeros; plus "binaries": the files of /usr/bin (in name order)
// concatenated to 4 MiB, when that directory is readable.
//
// Counters: bytes_per_second counts uncompressed bytes in both directions; "ratio" is
// uncompressed size / compressed size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lzh/lzh.h"
#include "lzh/lzh_internal.h"
#include "lzh_corpus.h"

namespace {

using lumetra::lzh::TLZH;
using lumetra::lzh::TLZHGetBytes;
using lumetra::lzh::TLZHPutBytes;
using Bytes = lumetra::lzh::corpus::Bytes;

constexpr std::size_t kCorpusSize = 4u << 20;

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
    if (data.size() < 4 || data[0] != 0x7F || data[1] != 'E') continue;  // ELF files only
    out.insert(out.end(), data.begin(), data.end());
    if (out.size() >= kCorpusSize) break;
  }
  if (out.size() > kCorpusSize) out.resize(kCorpusSize);
  return out;
}

// A buffer served one byte per call, as the component's block reader does.
class MemorySource {
 public:
  explicit MemorySource(const Bytes& data) : pos_(data.data()), end_(data.data() + data.size()) {}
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
  explicit MemorySink(Bytes& out) : out_(out) { out_.clear(); }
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
  coder.Encode(count, TLZHGetBytes::Bind<&MemorySource::Get>(source),
               TLZHPutBytes::Bind<&MemorySink::Put>(sink));
}

void LzhDecode(TLZH& coder, const Bytes& stream, std::int32_t size, Bytes& output) {
  MemorySource source(stream);
  MemorySink sink(output);
  coder.Decode(size, TLZHGetBytes::Bind<&MemorySource::Get>(source),
               TLZHPutBytes::Bind<&MemorySink::Put>(sink));
}

// The coding loops instantiated with buffers in hand, as the compression component runs
// them over its block buffers: inline byte functors, and room for a whole match at once.
struct BufferSource {
  const std::uint8_t* pos;
  const std::uint8_t* end;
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
    if (pos == end) std::abort();
    *pos++ = byte;
  }
  std::uint8_t* Room(unsigned n) {
    if (static_cast<std::size_t>(end - pos) < n) return nullptr;
    std::uint8_t* const at = pos;
    pos += n;
    return at;
  }
};

std::size_t LzhEncodeBuffers(const Bytes& input, Bytes& output) {
  lumetra::lzh::detail::Tables tables;
  output.resize(input.size() + input.size() / 4 + 64);
  BufferSource source{input.data(), input.data() + input.size()};
  BufferSink sink{output.data(), output.data() + output.size()};
  lumetra::lzh::detail::EncodeStream(tables, source, sink);
  return static_cast<std::size_t>(sink.pos - output.data());
}

void LzhDecodeBuffers(const Bytes& stream, std::int32_t size, Bytes& output) {
  lumetra::lzh::detail::Tables tables;
  output.resize(static_cast<std::size_t>(size) + 64);
  BufferSource source{stream.data(), stream.data() + stream.size()};
  BufferSink sink{output.data(), output.data() + output.size()};
  lumetra::lzh::detail::DecodeStream(tables, size, source, sink);
  output.resize(static_cast<std::size_t>(sink.pos - output.data()));
}

Bytes ZlibCompress(const Bytes& input) {
  uLongf size = compressBound(input.size());
  Bytes out(size);
  if (compress2(out.data(), &size, input.data(), input.size(), 9) != Z_OK) std::abort();
  out.resize(size);
  return out;
}

void Fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

void BM_LzhEncode(benchmark::State& state, const std::string& name, const Bytes* input) {
  TLZH coder;
  Bytes stream;
  stream.reserve(input->size() + input->size() / 8 + 64);
  LzhEncode(coder, *input, stream);
  Bytes check;
  check.reserve(input->size() + 64);
  LzhDecode(coder, stream, static_cast<std::int32_t>(input->size()), check);
  if (check != *input) return Fail(state, "LZH round trip differs");
  for (auto _ : state) {
    LzhEncode(coder, *input, stream);
    benchmark::DoNotOptimize(stream.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
  state.SetLabel(name);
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
  if (stream != reference) return Fail(state, "LZH streams of the two paths differ");
  for (auto _ : state) {
    benchmark::DoNotOptimize(LzhEncodeBuffers(*input, stream));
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
  static std::vector<std::pair<std::string, Bytes>> corpora;
  corpora.emplace_back("text", corpus::Text(kCorpusSize));
  corpora.emplace_back("executable", corpus::Executable(kCorpusSize));
  Bytes binaries = UsrBinBinaries();
  if (binaries.size() == kCorpusSize) corpora.emplace_back("binaries", std::move(binaries));
  corpora.emplace_back("random", corpus::Random(kCorpusSize));
  corpora.emplace_back("zeros", corpus::Zeros(kCorpusSize));

  using Fn = void (*)(benchmark::State&, const std::string&, const Bytes*);
  const std::pair<const char*, Fn> benches[] = {{"LzhEncode", BM_LzhEncode},
                                                {"LzhEncodeBuffers", BM_LzhEncodeBuffers},
                                                {"ZlibCompress9", BM_ZlibCompress9},
                                                {"LzhDecode", BM_LzhDecode},
                                                {"LzhDecodeBuffers", BM_LzhDecodeBuffers},
                                                {"ZlibUncompress", BM_ZlibUncompress}};
  for (const auto& [name, data] : corpora) {
    for (const auto& [bench, fn] : benches) {
      benchmark::RegisterBenchmark((std::string(bench) + "/" + name).c_str(), fn, name, &data)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
