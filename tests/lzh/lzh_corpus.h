// Deterministic sample data for the LZH tests and benchmarks: English-like text, an
// executable-like binary, random bytes and long runs. The same seed and size always give
// the same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumetra::lzh::corpus {

using Bytes = std::vector<std::uint8_t>;

// Small fixed-seed generator (xorshift64*), so the data does not depend on the library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>((Next() >> 33) % n); }

 private:
  std::uint64_t state_;
};

inline Bytes Random(std::size_t size, std::uint64_t seed = 1) {
  Rng rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng.Next() >> 56);
  return out;
}

// Words drawn with a skewed distribution, capitalised sentences, punctuation and line
// breaks: compresses about as well as ordinary prose.
inline Bytes Text(std::size_t size, std::uint64_t seed = 2) {
  static const char* const kWords[] = {
      "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with",
      "be", "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which",
      "but", "have", "an", "had", "they", "you", "were", "their", "one", "all", "we", "can",
      "her", "has", "there", "been", "if", "more", "when", "will", "would", "who", "so",
      "no", "screen", "window", "install", "directory", "compression", "archive", "file",
      "system", "program", "message", "progress", "splash", "engine", "version", "light",
      "colour", "picture", "sound", "setting", "option", "display", "monitor", "saver",
      "moving", "pattern", "random", "stream", "memory", "between", "through", "because",
      "another", "without", "different", "important", "following", "something", "however",
      "probably", "everything", "information", "development", "particular", "government"};
  constexpr std::uint32_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  Rng rng(seed);
  Bytes out;
  out.reserve(size + 32);
  bool sentence_start = true;
  std::size_t line = 0;
  while (out.size() < size) {
    // Skewed choice: the minimum of two draws favours the common words.
    std::uint32_t a = rng.Below(kWordCount);
    std::uint32_t b = rng.Below(kWordCount);
    std::string word = kWords[a < b ? a : b];
    if (sentence_start) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    sentence_start = false;
    for (char c : word) out.push_back(static_cast<std::uint8_t>(c));
    line += word.size();
    const std::uint32_t p = rng.Below(100);
    if (p < 8) {
      out.push_back('.');
      sentence_start = true;
    } else if (p < 14) {
      out.push_back(',');
    }
    if (line > 70) {
      out.push_back('\r');
      out.push_back('\n');
      line = 0;
    } else {
      out.push_back(' ');
      ++line;
    }
  }
  out.resize(size);
  return out;
}

// Something like a 32-bit Windows program: code made of a few hundred recurring
// instruction patterns with varying operands, zero-padded section ends, tables of
// little-endian addresses, and string resources.
inline Bytes Executable(std::size_t size, std::uint64_t seed = 3) {
  Rng rng(seed);
  Bytes out;
  out.reserve(size + 512);
  std::vector<Bytes> patterns;
  for (int i = 0; i < 300; ++i) {
    Bytes p(2 + rng.Below(6));
    for (auto& b : p) b = static_cast<std::uint8_t>(rng.Next() >> 56);
    patterns.push_back(p);
  }
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  while (out.size() < size) {
    const std::uint32_t kind = rng.Below(100);
    if (kind < 70) {  // a stretch of code
      for (int n = 0, m = 20 + static_cast<int>(rng.Below(200)); n < m; ++n) {
        const Bytes& p = patterns[std::min(rng.Below(300), rng.Below(300))];
        out.insert(out.end(), p.begin(), p.end());
        if (rng.Below(3) == 0) put32(0x00401000u + rng.Below(0x20000) * 4);
        else if (rng.Below(2) == 0) out.push_back(static_cast<std::uint8_t>(rng.Below(64) * 4));
      }
    } else if (kind < 80) {  // padding
      out.insert(out.end(), 16 + rng.Below(400), 0);
    } else if (kind < 90) {  // address table
      std::uint32_t base = 0x00400000u + rng.Below(0x10000) * 16;
      for (int n = 0, m = 8 + static_cast<int>(rng.Below(64)); n < m; ++n) {
        base += 4 + rng.Below(64);
        put32(base);
      }
    } else {  // UTF-16 and ANSI strings
      static const char* const kStrings[] = {"Lumetra", "Settings", "Cannot open file",
                                             "kernel32.dll", "user32.dll", "GetProcAddress",
                                             "Screen saver", "Preview", "About"};
      const char* s = kStrings[rng.Below(9)];
      const bool wide = rng.Below(2) == 0;
      for (const char* c = s; *c; ++c) {
        out.push_back(static_cast<std::uint8_t>(*c));
        if (wide) out.push_back(0);
      }
      out.push_back(0);
    }
  }
  out.resize(size);
  return out;
}

// Runs of one byte value with random lengths (up to a few hundred), now and then a random
// byte between them.
inline Bytes Runs(std::size_t size, std::uint64_t seed = 4) {
  Rng rng(seed);
  Bytes out;
  out.reserve(size + 1024);
  while (out.size() < size) {
    out.insert(out.end(), 1 + rng.Below(rng.Below(2) ? 8 : 700),
               static_cast<std::uint8_t>(rng.Below(4) == 0 ? rng.Next() >> 56 : 'x'));
  }
  out.resize(size);
  return out;
}

inline Bytes Zeros(std::size_t size) { return Bytes(size, 0); }

}  // namespace lumetra::lzh::corpus
