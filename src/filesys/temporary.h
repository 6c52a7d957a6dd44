// What every writer of a temporary shares beyond its name (io/temporary_name.h): the removal
// of stale temporaries and, on Windows, the rename into place or the removal through the
// temporary's own open handle.
//
// Through the handle, while it is still open and shared with nobody, no other file can
// take the temporary's name between the last write and the rename (which a rename by path,
// after closing, would allow). Small and free of other units, so that the setup program can
// use it without the archive code.
#pragma once

#include <string>

#include "io/temporary_name.h"

namespace lumetra::filesys {

// Removes the stale temporaries directly inside directory: regular files whose names have
// the pattern (io::IsTemporaryName) and that nobody has open. A temporary being written is
// open: on Windows it is shared with nobody, so opening it for removal fails; on POSIX its
// writer holds an exclusive flock on it (TNewFile), so a file on which the lock can be
// taken is stale.
// Links, folders and other files are left alone, whatever their names; a link is never
// followed. Returns the number of files removed.
int RemoveStaleTemporaries(const std::string& directory);
#ifndef _WIN32
// The same inside the directory open as descriptor dir (the descriptor stays open).
int RemoveStaleTemporariesAt(int dir);
#endif

#ifdef _WIN32
// Renames the file open as handle (opened with DELETE access) to target, a full path,
// replacing what holds that name when replace is set (a link there is replaced, never
// followed). False with GetLastError() set when it fails.
bool RenameThroughHandle(void* handle, const std::string& target, bool replace);

// Marks the file open as handle (opened with DELETE access) for removal when the handle
// is closed.
void RemoveThroughHandle(void* handle);
#endif

}  // namespace lumetra::filesys
