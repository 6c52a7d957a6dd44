// Every single-bit flip of entry 1 of an installer (the first 3,000 bytes of an ELF-like
// program, packed with its checksum trailer): each byte of its stream and trailer and of
// its record, each bit. Prints how many flips came to each verdict and every flip that was
// installed with other bytes than were packed, or without its checksum vouching for it;
// exits 1 when there is one.
//   flip_sweep WORK_DIR
#include <chrono>
#include <cstdio>
#include <map>

#include "flip_check.h"

int main(int argc, char** argv) {
  namespace flips = lumetra::ppacker::testing::flips;
  if (argc != 2) {
    std::fprintf(stderr, "usage: flip_sweep WORK_DIR\n");
    return 2;
  }
  const flips::fs::path work = argv[1];
  flips::fs::remove_all(work);
  const flips::Subject subject = flips::BuildSubject(work);
  flips::Runner runner(work, subject);
  std::printf("entry 1: bytes %zu..%zu (%zu), record at %zu (428 bytes)\n", subject.entry_start,
              subject.entry_end, subject.entry_end - subject.entry_start, subject.record);

  std::map<flips::Verdict, long> counts;
  long bad = 0;
  const auto started = std::chrono::steady_clock::now();
  auto sweep = [&](std::size_t from, std::size_t to, const char* what) {
    for (std::size_t at = from; at < to; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        const flips::Verdict verdict = runner.Run(at, static_cast<std::uint8_t>(1u << bit));
        ++counts[verdict];
        if (verdict == flips::Verdict::WrongOutput || verdict == flips::Verdict::UnverifiedIntact) {
          ++bad;
          std::printf("  %s: byte %zu (+%zu) bit %d: %s\n", what, at, at - from, bit, flips::VerdictName(verdict));
        }
      }
    }
  };
  sweep(subject.entry_start, subject.entry_end, "entry");
  sweep(subject.record, subject.record + sizeof(lumetra::ppacker::TFileEntry), "record");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  long total = 0;
  for (const auto& [verdict, n] : counts) {
    std::printf("%-20s %6ld\n", flips::VerdictName(verdict), n);
    total += n;
  }
  std::printf("%ld flips in %.1f s; %ld installed wrong or unverified\n", total, seconds, bad);
  flips::fs::remove_all(work);
  return bad == 0 ? 0 : 1;
}
