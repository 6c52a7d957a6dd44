// Writing a file into a directory without ever writing through something that was there
// before: the bytes go into a new file with an unpredictable name, created exclusively in
// the destination directory, and the finished file then takes its final name in one rename.
// Whatever held that name (a file, a symbolic link, a hard link to a file elsewhere) is
// replaced as a directory entry; the target of a link is never opened, so it keeps its
// content. An unfinished or damaged file is removed and never appears under its name.
//
// POSIX: the directory is held open as a descriptor and every operation is relative to it
// (openat with O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600; renameat), so a directory that is
// renamed or replaced by a link while files are written cannot redirect a write.
// Windows: the directory is held open without delete sharing, so it cannot be renamed or
// removed (and replaced by a junction) while it is held; files are created with
// CREATE_NEW, never opening a reparse point, shared with nobody, and renamed (replacing
// what holds the name) or removed through their own handle before it is closed, so no
// other file can stand in for the temporary. A file that is in use and cannot be replaced
// is a failure.
//
// Thread safety: distinct TNewFile objects may be used from different threads. The
// process's file-creation mask is read once at start-up, so a mask changed later is not
// seen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/streams.h"

namespace lumetra::filesys {

// An existing directory, held open for as long as this object lives.
class TDirectory {
 public:
  // Opens the directory at path (links on the way are followed once, here). Null when it is
  // missing or not a directory; error then says why.
  static std::unique_ptr<TDirectory> Open(const std::string& path, std::string& error);
  ~TDirectory();
  TDirectory(const TDirectory&) = delete;
  TDirectory& operator=(const TDirectory&) = delete;

  // The path it was opened by, as given.
  const std::string& Path() const { return path_; }
  // The path of an entry of this directory, for messages (and the Windows calls).
  std::string EntryPath(const std::string& name) const;
  // The descriptor (POSIX) or HANDLE (Windows).
  std::intptr_t Native() const { return handle_; }

 private:
  TDirectory(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_;
  std::string path_;
};

// Why a file could not be created or put in place, as far as a user can act on it.
enum class TFileFailure : std::uint8_t {
  None,
  Denied,       // in use, access denied, read-only, a folder or another file holds the name
  PathTooLong,  // the path (or a name in it) is longer than the system takes
  InvalidName,  // the system refuses the name itself
  NoSpace,      // the disk (or the user's quota) is full
  Other,
};
// The kind of the system's error code (errno on POSIX, GetLastError on Windows) for a
// file at path (on Windows a path of MAX_PATH characters or more that is "not found" is too
// long).
TFileFailure FileFailureOf(int code, const std::string& path);

// A new, empty file in a directory under a temporary name, open for reading and writing.
// Commit gives it its final name; destroying it uncommitted closes and removes it.
class TNewFile final : public io::TStream {
 public:
  // Creates the file exclusively: never opens anything that exists, never follows a link.
  // On POSIX the file is held under an exclusive flock while it is open, which tells
  // RemoveStaleTemporaries that it is in use. Null when it cannot be created; error then
  // says why, and failure (when given) what kind of failure it was.
  static std::unique_ptr<TNewFile> Create(TDirectory& directory, std::string& error,
                                          TFileFailure* failure = nullptr);
  ~TNewFile() override;
  TNewFile(const TNewFile&) = delete;
  TNewFile& operator=(const TNewFile&) = delete;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, io::SeekOrigin origin) override;
  std::int64_t Size() override;

  // Gives the file the name `name` in its directory, with the permissions of a newly
  // created file (POSIX: 0666 less the file-creation mask). replace: whatever holds the
  // name is replaced (never followed); otherwise an existing name is a failure. False with
  // error set when the rename fails; the temporary is then removed. The stream is closed
  // either way.
  bool Commit(const std::string& name, bool replace, std::string& error,
              TFileFailure* failure = nullptr);
  // Closes and removes the temporary.
  void Discard();

  // The temporary's full path (for messages and interrupt handlers).
  const std::string& TemporaryPath() const { return temporary_path_; }

 private:
  TNewFile(TDirectory& directory, std::string name, std::intptr_t native,
           std::unique_ptr<io::TFileStream> file);
  void RemoveTemporary();

  TDirectory& directory_;
  std::string temporary_name_;
  std::string temporary_path_;
  std::intptr_t native_;  // the descriptor or HANDLE that file_ owns
  std::unique_ptr<io::TFileStream> file_;
  bool settled_ = false;  // committed or removed
};

// What a program hears of every temporary TNewFile makes, so that it can remove what an
// interrupt leaves: Creating with the full path before the file is created (the program
// registers it, so that it is known before it can exist; returning false refuses the
// creation), then Created once it exists or NotCreated when the creation failed, and Gone
// once it has been renamed or removed. Creating and the Created or NotCreated that follows
// are called on the same thread, with nothing but the creation between them: a program can
// keep its interrupt handler out of that stretch. Empty by default.
enum class TTemporaryEvent { Creating, Created, NotCreated, Gone };
using TTemporaryHook = bool (*)(const std::string& path, TTemporaryEvent event);
extern TTemporaryHook TemporaryHook;

// Removes the stale temporaries inside directory (temporary.h: RemoveStaleTemporaries);
// returns the number removed.
int RemoveStaleTemporaries(TDirectory& directory);

}  // namespace lumetra::filesys
