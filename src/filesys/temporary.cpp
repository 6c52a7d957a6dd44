// Temporaries' names, and their rename or removal through the open handle on Windows.
#include "filesys/temporary.h"

#ifdef _WIN32
#include "filesys/long_path.h"
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <windows.h>
// After windows.h: the system's random generator (RtlGenRandom).
#include <ntsecapi.h>
#else
#include <sys/random.h>
#include <sys/types.h>
#endif

namespace lumetra::filesys {

namespace {

// Eight bytes from the system's random generator; false when it has none to give.
bool RandomBytes(unsigned char (&bytes)[8]) {
#ifdef _WIN32
  return RtlGenRandom(bytes, sizeof bytes) != FALSE;
#else
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
#endif
}

}  // namespace

bool TemporaryName(std::string& name) {
  unsigned char bytes[8];
  if (!RandomBytes(bytes)) return false;
  static const char kHex[] = "0123456789abcdef";
  name = ".lumetra-";
  for (const unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  name += ".tmp";
  return true;
}

#ifdef _WIN32

// The new name is a full path: a name relative to a RootDirectory handle is not taken
// everywhere (Wine refuses it with ERROR_INVALID_PARAMETER). Its "\\?\" form: no MAX_PATH
// limit.
bool RenameThroughHandle(void* handle, const std::string& target, bool replace) {
  const std::wstring name = LongPath(target);
  if (name.empty()) return false;
  const std::size_t wide = name.size();
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + wide * sizeof(WCHAR);
  std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[(bytes + 7) / 8]());  // aligned
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(wide * sizeof(WCHAR));
  std::memcpy(info->FileName, name.data(), wide * sizeof(WCHAR));
  return ::SetFileInformationByHandle(static_cast<HANDLE>(handle), FileRenameInfo, info,
                                      static_cast<DWORD>(bytes)) != 0;
}

void RemoveThroughHandle(void* handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  ::SetFileInformationByHandle(static_cast<HANDLE>(handle), FileDispositionInfo, &disposition,
                               sizeof disposition);
}

#endif

}  // namespace lumetra::filesys
