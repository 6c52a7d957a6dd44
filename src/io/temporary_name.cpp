// Temporaries' names, from the system's random generator.
#include "io/temporary_name.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
// After windows.h: the system's random generator (RtlGenRandom).
#include <ntsecapi.h>
#else
#include <sys/random.h>
#include <sys/types.h>
#endif

namespace lumetra::io {

namespace {

constexpr std::string_view kPrefix = ".lumetra-";
constexpr std::string_view kSuffix = ".tmp";

// Eight bytes from the system's random generator; false when it has none to give.
bool RandomBytes(unsigned char (&bytes)[8]) {
#ifdef _WIN32
  return RtlGenRandom(bytes, sizeof bytes) != FALSE;
#else
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
#endif
}

// A fine-grained clock reading, for names when there is no random source. On Windows the
// performance counter (the C++ library's clocks bring its time code along).
std::uint64_t ClockTicks() {
#ifdef _WIN32
  LARGE_INTEGER ticks;
  QueryPerformanceCounter(&ticks);
  return static_cast<std::uint64_t>(ticks.QuadPart);
#else
  return static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
#endif
}

// The bytes as 16 lower-case hexadecimal digits, appended to name.
void AppendDigits(std::string& name, const unsigned char (&bytes)[8]) {
  static const char kHex[] = "0123456789abcdef";
  for (const unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
}

}  // namespace

bool TemporaryName(std::string& name) {
  unsigned char bytes[8];
  if (!RandomBytes(bytes)) return false;
  name = kPrefix;
  AppendDigits(name, bytes);
  name += kSuffix;
  return true;
}

bool IsTemporaryName(std::string_view name) {
  if (name.size() <= kPrefix.size() + kSuffix.size()) return false;
  auto same = [](std::string_view text, std::string_view lower) {
    for (std::size_t i = 0; i < lower.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  return same(name.substr(0, kPrefix.size()), kPrefix) &&
         same(name.substr(name.size() - kSuffix.size()), kSuffix);
}

std::string TemporaryNameBeside(const std::string& path) {
  unsigned char bytes[8];
  if (!RandomBytes(bytes)) {
    // No random source: still unique within the process, and creation is exclusive anyway.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits = ClockTicks();
    bits ^= counter++ * 0x9E3779B97F4A7C15ull;
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(bits >> 56);
      bits <<= 8;
    }
  }
#ifdef _WIN32
  const std::size_t cut = path.find_last_of("/\\:");
#else
  const std::size_t cut = path.rfind('/');
#endif
  std::string result = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  result += '.';
  result += cut == std::string::npos ? path : path.substr(cut + 1);
  result += '.';
  AppendDigits(result, bytes);
  result += kSuffix;
  return result;
}

}  // namespace lumetra::io
