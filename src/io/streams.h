// The small stream layer every unit above works through (the component, filesys, the
// archive, the installer, lmpack): Read, Write, Seek with an origin and Size, each returning
// a count or position that is negative on failure (never throwing for I/O errors). A file
// stream and a memory stream. Temporaries' names: io/temporary_name.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumetra::io {

enum class SeekOrigin { Begin, Current, End };

class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to count bytes; returns the number read (0 at the end), negative on failure.
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  // Writes count bytes; returns the number written, negative on failure.
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  // Moves the position; returns the new position from the start, negative on failure.
  virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;
  // Total length in bytes, position unchanged; negative on failure.
  virtual std::int64_t Size() = 0;
};

// A file on disk. Paths are byte strings in the system's ANSI code page.
class TFileStream final : public TStream {
 public:
  // Opens an existing file for reading, other readers and writers allowed.
  // Returns null when the file cannot be opened.
  static std::unique_ptr<TFileStream> OpenRead(const std::string& path);
  // Creates the file, replacing any file of that name, for reading and writing.
  // Returns null when it cannot be created.
  static std::unique_ptr<TFileStream> Create(const std::string& path);
  // Takes over a file that is already open (a descriptor, or a Windows HANDLE), named path
  // in reports; the stream closes it.
  static std::unique_ptr<TFileStream> Adopt(std::intptr_t handle, std::string path);
  // Creates a new file for reading and writing only when nothing, not even a symbolic link,
  // has that name yet; on POSIX with mode 0600 from the start, so that nobody else reads
  // what is written before its owner gives it its final permissions. Returns null when it
  // cannot be created (LastStreamError says why; an existing name gives "File exists").
  static std::unique_ptr<TFileStream> CreateNew(const std::string& path);
  // A file without a name in directory dir, for reading and writing, gone once closed:
  // O_TMPFILE where the file system has it, else a fresh name removed at once; on Windows
  // a fresh name deleted on close. Mode 0600. Returns null when it cannot be created.
  static std::unique_ptr<TFileStream> CreateAnonymous(const std::string& dir);

  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
  std::int64_t Size() override;

  const std::string& Path() const { return path_; }

  // Whether the existing file at path is the very file this stream is open on (the same
  // file through another name or a link counts). False when path does not exist.
  bool IsSameFile(const std::string& path) const;

 private:
  TFileStream(std::intptr_t handle, std::string path);
  std::intptr_t handle_;  // file descriptor, or a Windows HANDLE
  std::string path_;
};

// Size of the named file in bytes, negative when it cannot be opened or measured.
std::int64_t FileSizeByName(const std::string& path);
// Deletes the named file; returns whether it was deleted.
bool DeleteFileByName(const std::string& path);

// The system's reason for the last failed call of this layer (errno on POSIX,
// GetLastError on Windows), as text.
std::string LastStreamError();

// A growable buffer in memory.
class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(bytes_.size()); }

  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  std::int64_t Position() const { return position_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::int64_t position_ = 0;
};

}  // namespace lumetra::io
