// Shared fixtures of the component tests: a scriptable stream that fails on demand and
// records what was asked of it, a progress recorder, and the project's test support (sample
// data, byte fields, files, a scratch directory) brought into the component's namespace.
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
#include "LZRW1/method.h"
#include "LZRW1/streams.h"
#include "test_support/bytes.h"
#include "test_support/scratch_dir.h"
#include "test_support/seeded.h"

namespace lumetra::lzrw1::testing {

using test_support::Bytes;
using test_support::LoadLe32;
using test_support::RandomBytes;
using test_support::StoreLe32;
using test_support::TextBytes;

#ifdef __linux__
// How many file descriptors the process holds: a leaked handle shows as one more.
inline int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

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

// A fresh directory for one test of the component, removed afterwards.
class ScratchDir : public test_support::ScratchDir {
 public:
  ScratchDir() : test_support::ScratchDir("lumetra_comp") {}
};

inline void WriteFile(const std::string& path, const Bytes& bytes) { test_support::WriteFile(path, bytes); }
inline Bytes ReadFile(const std::string& path) { return test_support::ReadFile(path); }

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Compresses data with a fresh component in stream mode.
inline Bytes CompressBytes(const Bytes& data, TCompressMode mode, const TMethod* method = nullptr) {
  Tlzrw1 component;
  component.UseStream = true;
  component.CompressMode = mode;
  component.Method = method;
  TMemoryStream in(data);
  TMemoryStream out;
  component.InputStream = &in;
  component.OutputStream = &out;
  const std::int32_t length = component.Compress();
  EXPECT_EQ(static_cast<std::size_t>(length), out.Bytes().size());
  return out.Bytes();
}

// The same with a method of the table (the one way to LZMA, which no mode selects).
inline Bytes CompressBytes(const Bytes& data, std::int32_t id) {
  return CompressBytes(data, TCompressMode::Good, FindMethod(id));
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
