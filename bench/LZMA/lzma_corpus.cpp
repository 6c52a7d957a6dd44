// Sizes and decode times of LZMA beside LZH, one stream per file of a folder (the benchmark
// corpus: ../shared/corpus/make-corpus.sh --out DIR, then `lzma_corpus DIR/corpus`).
//
// Per file: the LZH stream written by the component (Compress, Good), the LZMA stream
// without the filter and, for files that look like x86 PE images, with it (the smaller one
// counts, as ChooseFilter picks). Decode times: the component's Decompress of the LZH stream
// in stream mode, over memory, and DecodeStream of the LZMA stream, each the best of
// `rounds` runs (default 3), wall clock. Figures of one run compare; no figure is asserted.
//
//   lzma_corpus DIR [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LZMA/lzma.h"
#include "LZRW1/lzrw1.h"
#include "io/streams.h"
#include "test_support/in_memory.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes CompressLZH(const Bytes& input) {
  lumetra::io::TMemoryStream in(input);
  lumetra::io::TMemoryStream out;
  lumetra::lzrw1::Tlzrw1 component;
  component.UseStream = true;
  component.InputStream = &in;
  component.OutputStream = &out;
  component.CompressMode = lumetra::lzrw1::TCompressMode::Good;
  component.Compress();
  return out.Bytes();
}

template <class F>
double BestSeconds(int rounds, F&& f) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lzma_corpus DIR [rounds]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  std::int64_t total_in = 0, total_lzh = 0, total_lzma = 0, total_plain = 0;
  double lzh_seconds = 0, lzma_seconds = 0;
  std::printf("%-28s %10s %10s %10s %4s %9s %9s\n", "file", "size", "LZH", "LZMA", "x86",
              "LZH ms", "LZMA ms");
  for (const auto& path : files) {
    const Bytes input = ReadFile(path);
    const Bytes lzh = CompressLZH(input);
    const lumetra::lzma::TFilter filter = lumetra::lzma::ChooseFilter(input);
    const Bytes lzma = lumetra::lzma::EncodeStream(input, filter);
    const std::size_t plain = filter == lumetra::lzma::TFilter::None
                                  ? lzma.size()
                                  : lumetra::lzma::EncodeStream(input, lumetra::lzma::TFilter::None).size();

    bool ok = true;
    const double t_lzh = BestSeconds(rounds, [&] {
      const auto decoded = lumetra::test_support::DecodeInMemory(lzh);
      ok = ok && decoded.result.Ok() && decoded.bytes == input;
    });
    const double t_lzma = BestSeconds(rounds, [&] {
      Bytes out;
      const auto r = lumetra::lzma::DecodeStream(lzma, out);
      ok = ok && r.Status == lumetra::lzma::TDecodeStatus::Ok && out == input;
    });
    if (!ok) {
      std::fprintf(stderr, "%s: a stream did not decode to the file\n", path.c_str());
      return 1;
    }
    total_in += static_cast<std::int64_t>(input.size());
    total_lzh += static_cast<std::int64_t>(lzh.size());
    total_lzma += static_cast<std::int64_t>(lzma.size());
    total_plain += static_cast<std::int64_t>(plain);
    lzh_seconds += t_lzh;
    lzma_seconds += t_lzma;
    std::printf("%-28s %10zu %10zu %10zu %4s %9.1f %9.1f\n", path.filename().c_str(), input.size(),
                lzh.size(), lzma.size(), filter == lumetra::lzma::TFilter::X86 ? "yes" : "",
                t_lzh * 1e3, t_lzma * 1e3);
  }
  std::printf("\ntotal input %lld, LZH %lld, LZMA %lld (without the filter %lld)\n",
              static_cast<long long>(total_in), static_cast<long long>(total_lzh),
              static_cast<long long>(total_lzma), static_cast<long long>(total_plain));
  std::printf("decode: LZH %.3f s (%.1f MB/s), LZMA %.3f s (%.1f MB/s), LZMA/LZH %.2f\n",
              lzh_seconds, total_in / lzh_seconds / 1e6, lzma_seconds,
              total_in / lzma_seconds / 1e6, lzma_seconds / lzh_seconds);
  return 0;
}
