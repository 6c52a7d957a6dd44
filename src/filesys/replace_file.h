// Outputs written beside their final name and renamed over it, by path: for a file whose
// directory is not held open (an installer being built, a file lmpack compresses or
// decompresses). The temporary is created exclusively under an unpredictable name
// (io::TemporaryNameBeside), never through a link; the rename replaces whatever holds the
// final name as a directory entry and never writes through a link there.
//
// Windows and POSIX forms sit side by side in replace_file.cpp. Thread-safe: the
// file-creation mask is read once while the program starts (reading it means setting it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/streams.h"

namespace lumetra::filesys {

// A new, empty file beside target (same directory, so the final rename stays on one file
// system), open for writing; mode 0600 on POSIX. A name that exists already is retried with
// another, up to io::kTemporaryNameAttempts names; any other failure ends at once.
// TemporaryHook (new_file.h) hears of each name tried, before it is created, and of the
// result; Gone is the caller's to tell. path: the name created, or the last one tried. Null
// with error set (the system's reason) when none could be created.
std::unique_ptr<io::TFileStream> CreateTemporaryBeside(const std::string& target,
                                                       std::string& path, std::string& error);

// Renames from onto to, replacing what holds to (a link is replaced, never followed).
// Windows: MoveFileExW on their long forms (filesys/long_path.h) with
// MOVEFILE_REPLACE_EXISTING; POSIX: rename. False with error set
// when it fails.
bool ReplaceByRename(const std::string& from, const std::string& to, std::string& error);

// POSIX: the permission bits a newly created file gets, 0666 less the file-creation mask as
// it was at start-up. Windows: 0.
std::uint32_t NewFileMode();

// POSIX: gives path the mode of a new file, plus those of exec_bits (0111 at most) that the
// file-creation mask lets through; best effort. Windows: nothing.
void GiveNewFileMode(const std::string& path, std::uint32_t exec_bits = 0);

}  // namespace lumetra::filesys
