// File and terminal helpers of lmpack: the few things the tool needs from the platform
// beyond the component's stream layer, written once for POSIX and Windows.
//
// Outputs are written under a temporary name beside their final place and renamed into it
// only when they are complete, so that a failure (or an interrupt) never leaves a partial
// file under the real name. The temporary names in use are registered here so that a
// signal handler can remove them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/streams.h"

namespace lumetra::lmpack {

// Whether the standard stream with this descriptor (0, 1, 2) is a terminal.
bool IsTerminal(int fd);
// Whether the file at path is a terminal.
bool IsTerminalPath(const std::string& path);
// Opens an existing file (a character device or FIFO) for writing, without creating or
// truncating anything; binary mode. Returns the descriptor, negative on failure (errno).
int OpenForWriting(const std::string& path);
void CloseDescriptor(int fd);
// Switches a standard stream to binary mode (Windows; nothing elsewhere).
void SetBinaryMode(int fd);

// What a path names, symbolic links followed (a dangling link is Other).
enum class FileKind { Missing, Regular, Directory, Fifo, CharDevice, Other };
FileKind KindOf(const std::string& path);
// Whether path itself is a symbolic link.
bool IsSymbolicLink(const std::string& path);
// Number of names of the file at path (hard links); 0 when it cannot be taken.
std::uint64_t LinkCount(const std::string& path);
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

// The system's directory for temporary files ("." when it has none).
std::string TempDirectory();

// Removes a file; returns whether it is gone.
bool RemoveFile(const std::string& path);
// Creates a directory (not its parents); returns false with error set on failure.
bool MakeDirectory(const std::string& path, std::string& error);
// Removes an empty directory.
void RemoveDirectory(const std::string& path);
// Gives to the modification time and permission bits of from; best effort.
void CopyFileMetadata(const std::string& from, const std::string& to);

// Gives path the mode a new file gets (0666 less the umask) plus the execute bits that
// exec_from has (less the umask); POSIX only, best effort (filesys::GiveNewFileMode).
void GiveNewFileMode(const std::string& path, const std::string& exec_from);

// The text of the last system error of the C library (errno).
std::string LastErrorText();
// The text of the last failure of the component's stream layer (errno on POSIX,
// GetLastError on Windows).
std::string StreamErrorText();

// Installs the handler for SIGINT, SIGTERM (and SIGHUP where it exists) that removes every
// temporary file in existence and then dies of the signal, and makes lmpack's listener of
// the temporaries that filesys creates (filesys::TemporaryHook). Each temporary is
// registered before it is created, with the thread's signals blocked until its creation has
// ended, so the handler never sees one half-made. The handler first closes the gate: a
// thread that comes to create a temporary afterwards waits there for the end, and the
// watched streams refuse to go on (Interrupted), so every worker stops; it waits for the
// creations under way to end, then removes what is registered.
void InstallInterruptCleanup();
// Whether an interrupt is being handled (the process is about to end).
bool Interrupted();

// A new file under an unpredictable name beside a target, created exclusively (never
// through a link, mode 0600 on POSIX; filesys::CreateTemporaryBeside) and registered for the
// interrupt handler before it exists. Removed when it goes out of scope unless it was moved
// into place with Commit.
class TemporaryFile {
 public:
  // Null (error set to the reason) when no such file can be created.
  static std::unique_ptr<TemporaryFile> Beside(const std::string& target, std::string& error);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& Path() const { return path_; }
  // The open file; null after Close.
  io::TFileStream* Stream() { return stream_.get(); }
  void Close() { stream_.reset(); }
  // Closes the file and renames it onto target (replacing whatever name is there, a link
  // too, never what a link points to). False with error set when the rename fails.
  bool Commit(const std::string& target, std::string& error);

 private:
  TemporaryFile(std::string path, std::unique_ptr<io::TFileStream> stream);
  std::string path_;
  std::unique_ptr<io::TFileStream> stream_;
  bool committed_ = false;
};

}  // namespace lumetra::lmpack
