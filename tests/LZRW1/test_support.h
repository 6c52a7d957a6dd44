// Shared fixtures of the component tests: sample data, a scriptable stream that fails on
// demand and records what was asked of it, a progress recorder and a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "LZRW1/lzrw1.h"
#include "LZRW1/streams.h"

namespace lumetra::lzrw1::testing {

using Bytes = std::vector<std::uint8_t>;

// Deterministic pseudo-random bytes (xorshift32): incompressible for both methods.
inline Bytes RandomBytes(std::size_t n, std::uint32_t seed = 0x2545F491u) {
  Bytes out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

#ifdef __linux__
// How many file descriptors the process holds: a leaked handle shows as one more.
inline int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

// Words and numbers: compressible, but not trivially.
inline Bytes TextBytes(std::size_t n) {
  static const char* const kWords[] = {"lumetra ", "screen ", "saver ", "window ", "splash ",
                                       "install ", "entry ", "block ", "stream ", "\r\n"};
  Bytes out;
  out.reserve(n);
  std::uint32_t x = 12345;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* word = kWords[(x >> 16) % 10];
    for (const char* p = word; *p != 0 && out.size() < n; ++p) out.push_back(static_cast<std::uint8_t>(*p));
    if (((x >> 8) & 7) == 0 && out.size() < n) out.push_back(static_cast<std::uint8_t>('0' + (x >> 20) % 10));
  }
  return out;
}

inline std::int32_t LoadLe32(const Bytes& b, std::size_t at) {
  return static_cast<std::int32_t>(std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 |
                                   std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24);
}
inline void StoreLe32(Bytes& b, std::size_t at, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A memory stream with failures on demand and a log of what was asked of it.
class ScriptedStream final : public TStream {
 public:
  explicit ScriptedStream(Bytes bytes = {}) : inner_(std::move(bytes)) {}

  // Failures on demand.
  bool fail_size = false;               // Size answers -1
  std::int64_t size_override = -1;      // Size answers this instead of the real size
  bool fail_seek_current = false;       // Seek(0, Current) answers -1
  bool fail_seek_begin = false;         // every Seek from the beginning answers -1
  int fail_read_at = -1;                // the read with this index (0-based) fails
  int fail_write_at = -1;               // the write with this index (0-based) comes up short
  bool throw_on_failure = false;        // a failing read or write throws instead

  // What was asked.
  int reads = 0;
  int writes = 0;
  std::vector<std::int64_t> begin_seeks;  // targets of Seek(x, Begin)

  std::int32_t Read(void* buffer, std::int32_t count) override {
    if (reads++ == fail_read_at) {
      if (throw_on_failure) throw std::runtime_error("stream broke while reading");
      return -1;
    }
    return inner_.Read(buffer, count);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    if (writes++ == fail_write_at) {
      if (throw_on_failure) throw std::runtime_error("stream broke while writing");
      return count > 0 ? inner_.Write(buffer, count - 1) : -1;
    }
    return inner_.Write(buffer, count);
  }
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
    if (origin == SeekOrigin::Current && offset == 0 && fail_seek_current) return -1;
    if (origin == SeekOrigin::Begin) {
      begin_seeks.push_back(offset);
      if (fail_seek_begin) return -1;
    }
    return inner_.Seek(offset, origin);
  }
  std::int64_t Size() override {
    if (fail_size) return -1;
    return size_override >= 0 ? size_override : inner_.Size();
  }

  const Bytes& bytes() const { return inner_.Bytes(); }
  std::int64_t position() const { return inner_.Position(); }

 private:
  TMemoryStream inner_;
};

// Records (BytesRead, BytesWritten) at every progress point of the watched component.
class ProgressRecorder {
 public:
  using Point = std::pair<std::int32_t, std::int32_t>;
  explicit ProgressRecorder(const Tlzrw1& component) {
    watched_ = &component;
    points_.clear();
    ProgressCallback = &Record;
  }
  ~ProgressRecorder() {
    ProgressCallback = nullptr;
    watched_ = nullptr;
  }
  ProgressRecorder(const ProgressRecorder&) = delete;
  ProgressRecorder& operator=(const ProgressRecorder&) = delete;

  const std::vector<Point>& points() const { return points_; }
  void clear() { points_.clear(); }

 private:
  static void Record() { points_.emplace_back(watched_->BytesRead, watched_->BytesWritten); }
  static inline const Tlzrw1* watched_ = nullptr;
  static inline std::vector<Point> points_;
};

// A fresh directory for one test, removed with everything in it afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "lumetra_comp_" + std::to_string(::getpid()) + "_" +
                       info->test_suite_name() + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';  // parameterised names carry '/'
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Compresses data with a fresh component in stream mode.
inline Bytes CompressBytes(const Bytes& data, TCompressMode mode) {
  Tlzrw1 component;
  component.UseStream = true;
  component.CompressMode = mode;
  TMemoryStream in(data);
  TMemoryStream out;
  component.InputStream = &in;
  component.OutputStream = &out;
  const std::int32_t length = component.Compress();
  EXPECT_EQ(static_cast<std::size_t>(length), out.Bytes().size());
  return out.Bytes();
}

// Runs fn and returns the message of the ELzrw1Exception it throws ("" when none).
template <class Fn>
std::string MessageOf(Fn&& fn) {
  try {
    fn();
  } catch (const ELzrw1Exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace lumetra::lzrw1::testing
