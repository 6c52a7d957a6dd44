// Times ExtractAllEntries over a solid installer with one decoding thread (the block decoded
// on the extracting thread) and with two (decoded ahead of the writer, decode_ahead.h).
//
// The installer is assembled from the regular files of DIR, in name order, until about MB
// megabytes (default 48; at most 400 files): one small classic entry first (entry 0, as an
// installer's setup program), then the files in solid blocks of at most 16 MiB, each .dll and
// .exe x86-filtered. Each round extracts into an emptied folder under WORK; the extracting
// thread's progress sink counts the points, as the installer's sends a message at each; with
// POINT_US it also sleeps that many microseconds at each point, a stand-in for the time the
// installer's thread waits while the setup program handles its message (under Wine a message
// and the setup program's handling of it take far longer than natively). Figures are wall
// clock, the best and the median of ROUNDS per thread count, interleaved; no figure is
// asserted.
//
//   solid_extract DIR WORK [MB] [ROUNDS] [POINT_US]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ppackerunit/ppackerunit.h"
#include "solid_assembly.h"

namespace {

namespace fs = std::filesystem;
using lumetra::ppacker::testing::AssembledFile;
using lumetra::ppacker::testing::AssembledUnit;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int g_point_us = 0;

void CountPoint(void* user, const lumetra::ppacker::TEntryProgress&) {
  ++*static_cast<long*>(user);
  if (g_point_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(g_point_us));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: solid_extract DIR WORK [MB] [ROUNDS] [POINT_US]\n");
    return 2;
  }
  const fs::path source = argv[1];
  const fs::path work = argv[2];
  const std::int64_t want = (argc > 3 ? std::atoll(argv[3]) : 48) << 20;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  g_point_us = argc > 5 ? std::atoi(argv[5]) : 0;
  constexpr std::int64_t kBlockBytes = 16 << 20;

  std::vector<fs::path> names;
  for (const fs::directory_entry& e : fs::directory_iterator(source)) {
    if (e.is_regular_file() && e.file_size() > 0 &&
        e.file_size() < static_cast<std::uintmax_t>(kBlockBytes)) {
      names.push_back(e.path());
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<AssembledUnit> units = {{{{"setup.exe", Bytes(4096, 0x90)}}, false}};
  std::int64_t total = 0;
  std::int64_t in_block = kBlockBytes;
  std::size_t files = 0;
  for (const fs::path& name : names) {
    if (total >= want || files >= 400) break;
    const auto size = static_cast<std::int64_t>(fs::file_size(name));
    if (in_block + size > kBlockBytes) {
      units.push_back({{}, true});
      in_block = 0;
    }
    const std::string ext = name.extension().string();
    // The name for now, the bytes only when the installer is assembled.
    units.back().files.push_back({name.string(), {}, ext == ".dll" || ext == ".exe"});
    in_block += size;
    total += size;
    ++files;
  }
  fs::create_directories(work);
  const fs::path installer = work / "solid.exe";
  std::printf("payload: %zu files, %.1f MB, in %zu blocks\n", files, total / 1e6, units.size() - 1);
  std::fflush(stdout);
  const fs::path installer_note = work / "solid.txt";
  const std::string note = source.string() + " " + std::to_string(want) + "\n";
  const Bytes noted = fs::exists(installer) ? ReadFile(installer_note) : Bytes{};
  if (std::string(noted.begin(), noted.end()) == note) {
    std::printf("reusing %s\n", installer.string().c_str());
  } else {
    for (AssembledUnit& unit : units) {
      for (AssembledFile& file : unit.files) {
        if (!unit.solid) continue;
        file.data = ReadFile(file.name);
        file.name = fs::path(file.name).filename().string();
      }
    }
    const Bytes bytes = lumetra::ppacker::testing::AssembleInstaller(Bytes{'M', 'Z', 0, 0}, units);
    std::ofstream out(installer, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    std::printf("installer: %.1f MB\n", static_cast<double>(bytes.size()) / 1e6);
    std::ofstream(installer_note, std::ios::binary) << note;
  }

  std::vector<double> seconds[2];
  for (int round = 0; round < rounds; ++round) {
    for (const int threads : {1, 2}) {
      const fs::path dest = work / "dest";
      fs::remove_all(dest);
      fs::create_directories(dest);
      auto context = std::make_unique<lumetra::ppacker::TExtractionContext>();
      context->DecodeThreads = threads;
      long points = 0;
      context->Progress = {&CountPoint, &points};
      const auto start = Clock::now();
      const bool ok =
          lumetra::ppacker::ExtractAllEntries(*context, installer.string(), dest.string(), nullptr);
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      if (!ok) {
        std::fprintf(stderr, "extraction failed (%zu entries failed)\n",
                     context->FailedEntries.size());
        return 1;
      }
      seconds[threads - 1].push_back(s);
      std::printf("round %d, %d thread%s: %.3f s, %ld progress points\n", round, threads,
                  threads > 1 ? "s" : "", s, points);
    }
  }
  for (int t = 0; t < 2; ++t) {
    std::vector<double>& v = seconds[t];
    std::sort(v.begin(), v.end());
    std::printf("%d decoding thread%s: best %.3f s (%.1f MB/s), median %.3f s\n", t + 1,
                t ? "s" : "", v.front(), total / 1e6 / v.front(), v[v.size() / 2]);
  }
  fs::remove_all(work / "dest");
  return 0;
}
