// File and terminal helpers of lmpack: the few things the tool needs from the platform
// beyond the component's stream layer, written once for POSIX and Windows.
//
// Outputs are written under a temporary name beside their final place and renamed into it
// only when they are complete, so that a failure (or an interrupt) never leaves a partial
// file under the real name. The temporary names in use are registered here so that a
// signal handler can remove them.
#pragma once

#include <cstdint>
#include <string>

namespace lumetra::lmpack {

// Whether the standard stream with this descriptor (0, 1, 2) is a terminal.
bool IsTerminal(int fd);
// Switches a standard stream to binary mode (Windows; nothing elsewhere).
void SetBinaryMode(int fd);

enum class FileKind { Missing, Regular, Directory, Other };
FileKind KindOf(const std::string& path);
// Size of a regular file in bytes, negative when it cannot be taken.
std::int64_t FileSize(const std::string& path);
// Whether two existing paths name the same file.
bool SameFile(const std::string& a, const std::string& b);

// The directory part of path ("." when there is none).
std::string DirName(const std::string& path);
// The last component of path.
std::string BaseName(const std::string& path);
// Joins a directory and a name with the platform's separator.
std::string JoinPath(const std::string& dir, const std::string& name);

// A fresh name for a temporary file beside target (same directory, so that the final
// rename stays on one file system).
std::string TempNameBeside(const std::string& target);
// A fresh name in the system's directory for temporary files.
std::string TempNameInTempDir(const std::string& stem);

// Renames from onto to, replacing to. On failure returns false and sets error.
bool RenameReplace(const std::string& from, const std::string& to, std::string& error);
// Removes a file; returns whether it is gone.
bool RemoveFile(const std::string& path);
// Creates a directory (not its parents); returns false with error set on failure.
bool MakeDirectory(const std::string& path, std::string& error);
// Removes an empty directory.
void RemoveDirectory(const std::string& path);
// Gives to the modification time and permission bits of from; best effort.
void CopyFileMetadata(const std::string& from, const std::string& to);

// The text of the last system error (errno).
std::string LastErrorText();

// Temporary paths removed by the interrupt handler, files before directories. Register a
// path right before it is created and release it once it is renamed or removed.
void RegisterTemporary(const std::string& path);
void ReleaseTemporary(const std::string& path);
// Installs the handler for SIGINT, SIGTERM (and SIGHUP where it exists) that removes the
// registered paths and then dies of the signal.
void InstallInterruptCleanup();

// Removes a temporary file (and releases it) when it goes out of scope, unless Keep() was
// called after it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& Path() const { return path_; }
  void Keep();

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace lumetra::lmpack
