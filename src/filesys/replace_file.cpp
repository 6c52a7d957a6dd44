// Temporaries beside a path and the rename that puts them in place, for POSIX and Windows.
#include "filesys/replace_file.h"

#include "filesys/new_file.h"
#include "io/temporary_name.h"

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include "filesys/long_path.h"
#else
#include <cstdio>
#include <sys/stat.h>
#endif

namespace lumetra::filesys {
namespace {

// Whether anything (a link too, even a dangling one) holds path.
bool NameTaken(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

#ifndef _WIN32
// Read while the program starts and has one thread: reading the mask means setting it for a
// moment.
const ::mode_t kCreationMask = [] {
  const ::mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();
#endif

}  // namespace

std::unique_ptr<io::TFileStream> CreateTemporaryBeside(const std::string& target,
                                                          std::string& path, std::string& error) {
  for (int attempt = 0; attempt < io::kTemporaryNameAttempts; ++attempt) {
    path = io::TemporaryNameBeside(target);
    // Told to the program before the file exists, as TNewFile does (new_file.h).
    if (TemporaryHook != nullptr && !TemporaryHook(path, TTemporaryEvent::Creating)) {
      error = "interrupted";
      return nullptr;
    }
    std::unique_ptr<io::TFileStream> stream = io::TFileStream::CreateNew(path);
    if (TemporaryHook != nullptr) {
      TemporaryHook(path, stream ? TTemporaryEvent::Created : TTemporaryEvent::NotCreated);
    }
    if (stream) return stream;
    error = io::LastStreamError();
    if (!NameTaken(path)) break;  // not a clash: another name fails the same way
  }
  return nullptr;
}

#ifdef _WIN32

bool ReplaceByRename(const std::string& from, const std::string& to, std::string& error) {
  const std::wstring long_from = LongPath(from);
  const std::wstring long_to = LongPath(to);
  if (!long_from.empty() && !long_to.empty() &&
      ::MoveFileExW(long_from.c_str(), long_to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) {
    return true;
  }
  error = io::LastStreamError();
  return false;
}

std::uint32_t NewFileMode() { return 0; }

void GiveNewFileMode(const std::string&, std::uint32_t) {}

#else

bool ReplaceByRename(const std::string& from, const std::string& to, std::string& error) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  error = io::LastStreamError();
  return false;
}

std::uint32_t NewFileMode() { return 0666 & ~kCreationMask; }

void GiveNewFileMode(const std::string& path, std::uint32_t exec_bits) {
  ::chmod(path.c_str(), static_cast<::mode_t>((0666 | (exec_bits & 0111)) & ~kCreationMask));
}

#endif

}  // namespace lumetra::filesys
