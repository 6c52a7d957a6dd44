// Helpers shared by the fuzz targets: a reader over the fuzzer's bytes, a memory stream whose
// writes fail beyond a cap, scratch directories, directory listings, and a check that aborts
// (so that libFuzzer and the replay driver both report it as a finding).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "io/streams.h"

namespace lumetra::fuzz {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A failed property: print it and abort, which both drivers report as a crash.
[[noreturn]] inline void Finding(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::lumetra::fuzz::Finding(__FILE__, __LINE__, #condition))

// Takes values off the front of the fuzzer's bytes; past the end every value is 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t Le16() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  std::uint32_t Le32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{Byte()} << (8 * i);
    return v;
  }
  // Up to count bytes (fewer at the end).
  Bytes Take(std::size_t count) {
    count = std::min(count, size_ - pos_);
    Bytes out(data_ + pos_, data_ + pos_ + count);
    pos_ += count;
    return out;
  }
  Bytes Rest() { return Take(size_ - pos_); }
  bool Empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A memory stream that takes at most `cap` bytes in all: a write that would pass the cap
// stores nothing and returns 0, which the component treats as a write failure. (Nothing is
// stored, so the stream holds exactly what the component counted as written.) Reads, seeks
// and the size behave as for a memory stream.
class CappedStream final : public io::TStream {
 public:
  explicit CappedStream(std::size_t cap) : cap_(cap) {}

  std::int32_t Read(void* buffer, std::int32_t count) override {
    return inner_.Read(buffer, count);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    if (count < 0) return -1;
    if (inner_.Size() + count > static_cast<std::int64_t>(cap_)) return 0;
    return inner_.Write(buffer, count);
  }
  std::int64_t Seek(std::int64_t offset, io::SeekOrigin origin) override {
    return inner_.Seek(offset, origin);
  }
  std::int64_t Size() override { return inner_.Size(); }

  const std::vector<std::uint8_t>& Contents() const { return inner_.Bytes(); }
  std::size_t Cap() const { return cap_; }

 private:
  io::TMemoryStream inner_;
  std::size_t cap_;
};

// A directory under $TMPDIR (or /tmp) for the life of the process, removed at exit.
class ScratchDir {
 public:
  explicit ScratchDir(const char* tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/lumetra-" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Every path below root (relative to it, directories marked with a trailing '/').
inline std::set<std::string> ListTree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root, ec).generic_string();
    if (it->is_directory(ec) && !it->is_symlink(ec)) rel += '/';
    out.insert(rel);
  }
  return out;
}

// The names directly inside dir (not recursive).
inline std::set<std::string> ListDir(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// Removes everything inside dir, keeping dir itself.
inline void EmptyDir(const fs::path& dir) {
  std::error_code ec;
  for (const std::string& name : ListDir(dir)) fs::remove_all(dir / name, ec);
}

inline void WriteFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

}  // namespace lumetra::fuzz
