// Registration of an installation and the uninstaller, the Windows side.
//
// After a complete installation the setup program writes the uninstall record into the
// installation folder (a new file written beside it and then moved over the name, so that a
// link already there is replaced, never written through) and the product's key that lists it
// among the installed programs (Uninstall\<id>, HKLM when it can be written, else HKCU; the
// texts with the wide-character calls, since the product's name may be any UTF-8 text).
//
// One product, one folder: before installing into a folder other than the one the product is
// registered in, the setup program runs the earlier installation's own uninstaller quietly,
// telling it to keep the system-folder program (the running setup program has its name).
//
// Started as "<folder>\setup-splash.exe /Uninstall [/S]", the program finds the record beside
// itself (or through the key's InstallLocation), checks it (uninstall_core.cpp), asks for
// confirmation unless silent, and removes the recorded files. Each one is opened without
// following a link (FILE_FLAG_OPEN_REPARSE_POINT), its real path is checked to lie directly in
// the installation folder, and it is removed through that same handle, so neither an edited
// record nor a link or a folder swapped in meanwhile can make it remove anything elsewhere.
// Its own file goes last: when the running program cannot remove it, it is moved out into the
// temporary folder and its removal scheduled at restart. When anything could not be removed,
// the record and the key stay, so that uninstalling again finishes the job. The copy in the
// system folder goes only when no other installation's record (found through the Uninstall
// keys of HKLM and HKCU) lists it.
//
// Every call that takes the path of a file in the installation folder takes its "\\?\" form
// (filesys/long_path.h) with the wide-character function: whatever the installer could write,
// however deep the folder and long the name, can be read and removed here.

// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <string>
#include <vector>

#include "filesys/long_path.h"
#include "filesys/names.h"
#include "filesys/temporary.h"
#include "io/temporary_name.h"
#include "splash/splash_core.h"
#include "splash/splash_win32.h"
#include "splash/uninstall_core.h"

namespace lumetra::splash {
namespace {

constexpr DWORD kEarlierUninstallTimeoutMs = 10 * 60 * 1000;

std::string OwnKey() {
  return UninstallKeyFor(Product().Id);
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder + (folder.back() == '\\' ? "" : "\\") + name;
}

std::string ModulePath() {
  char path[MAX_PATH * 2] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, length < sizeof path ? length : 0);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return {};
  return slash == 2 && path[1] == ':' ? path.substr(0, 3) : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SystemDirectory() {
  char buffer[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryA(buffer, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::string(buffer, length) : std::string();
}

DWORD Attributes(const std::string& path) {
  return GetFileAttributesW(filesys::LongPath(path).c_str());
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(filesys::LongPath(path).c_str(), GetFileExInfoStandard, &data))
    return std::nullopt;
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The real path of an open object, in the ordinary form; empty when the system cannot say.
std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                       0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

// The path of an open object below its volume's root ("\x\y"), from the file system itself;
// empty when it cannot say.
std::string VolumePath(HANDLE handle) {
  std::vector<std::uint64_t> buffer((sizeof(FILE_NAME_INFO) + 32768 * sizeof(WCHAR)) / 8 + 1);
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info,
                                    static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
    return {};
  }
  return Narrow(std::wstring(info->FileName, info->FileNameLength / sizeof(WCHAR)));
}

std::string FinalPath(HANDLE handle) {
  // The wide form, with a buffer as large as the path: no MAX_PATH limit on the way.
  std::wstring wide(1024, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = GetFinalPathNameByHandleW(handle, wide.data(), static_cast<DWORD>(wide.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < wide.size()) {
      wide.resize(length);
      return PlainPath(Narrow(wide));
    }
    wide.assign(length + 1, L'\0');  // the size needed
  }
  return {};
}

// Whether the object open as handle, a path in `folder` to begin with, lies directly in
// `folder_real` (the folder's real path). Asked of GetFinalPathNameByHandle; where that cannot
// name a long path (Wine), the object's path on its volume must be the folder's path on its
// volume and a bare name: the object was opened without following a link, in the folder.
bool LiesDirectlyIn(HANDLE handle, const std::string& folder_real) {
  const std::string final_path = FinalPath(handle);
  if (!final_path.empty()) return DirectlyInside(folder_real, final_path);
  const std::string on_volume = VolumePath(handle);
  if (on_volume.empty() || folder_real.size() < 2 || folder_real[1] != ':') return false;
  return DirectlyInside(folder_real, folder_real.substr(0, 2) + on_volume);
}

// The real path of a folder, opened without following a link; empty when it cannot be opened
// or is a link.
std::string RealFolder(const std::string& folder) {
  const HANDLE handle = CreateFileW(
      filesys::LongPath(folder).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  std::string real;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    real = FinalPath(handle);
  }
  CloseHandle(handle);
  return real;
}

// Reads a whole file that must be a plain file (not a link) of at most `limit` bytes.
std::optional<std::string> ReadPlainFile(const std::string& path, std::size_t limit,
                                         DWORD& error) {
  const HANDLE file = CreateFileW(filesys::LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return std::nullopt;
  }
  std::optional<std::string> text;
  BY_HANDLE_FILE_INFORMATION info{};
  error = ERROR_INVALID_DATA;
  if (GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
      info.nFileSizeHigh == 0 && info.nFileSizeLow <= limit) {
    std::string data(info.nFileSizeLow, '\0');
    DWORD got = 0;
    if (data.empty() ||
        (ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &got, nullptr) &&
         got == data.size())) {
      text = std::move(data);
      error = 0;
    }
  }
  CloseHandle(file);
  return text;
}

// Writes `text` as <folder>\<name>: a new file beside it, shared with nobody, written and
// then renamed over the name through its own handle before it is closed, so that no other
// file can take the new file's place on the way (the uninstaller copied this way is what
// the system later runs to uninstall). A failed file is removed through the same handle.
bool ReplaceFile(const std::string& folder, const std::string& name, const std::string& text,
                 std::string& error) {
  const std::string target = Join(folder, name);
  // A new file under a random name: one that exists already (planted or left over) is
  // never opened, another name is tried.
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD failure = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < io::kTemporaryNameAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
    std::string temporary;
    if (!io::TemporaryName(temporary)) {
      failure = GetLastError();
      break;
    }
    temporary = Join(folder, temporary);
    file = CreateFileW(filesys::LongPath(temporary).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      failure = GetLastError();
      if (failure != ERROR_FILE_EXISTS && failure != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot write " + Utf8(target) + ": " + SystemErrorText(failure);
    return false;
  }
  DWORD written = 0;
  bool done = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && FlushFileBuffers(file);
  done = done && filesys::RenameThroughHandle(file, target, true);
  const DWORD code = GetLastError();
  if (!done) filesys::RemoveThroughHandle(file);
  CloseHandle(file);
  if (!done) {
    error = "cannot write " + Utf8(target) + ": " + SystemErrorText(code);
    return false;
  }
  return true;
}

HKEY RootKey(const std::string& name) {
  return name == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// A text value of a key (8-bit, as paths are handled here).
std::optional<std::string> KeyText(HKEY root, const std::string& key_name, const char* value) {
  char buffer[1024] = {};
  DWORD size = sizeof buffer - 1;
  DWORD type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, key_name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  const LONG result =
      RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::string(buffer, strnlen(buffer, size));
}

bool WriteKey(const UninstallRecord& record, HKEY root, std::string& error) {
  HKEY key = nullptr;
  LONG result =
      RegCreateKeyExA(root, OwnKey().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) {
    error = "cannot create the registry key: " + SystemErrorText(static_cast<DWORD>(result));
    return false;
  }
  // The values' texts in UTF-8: the paths converted, the product's details as they are.
  UninstallRecord shown = record;
  shown.Destination = Utf8(record.Destination);
  shown.Uninstaller = Utf8(record.Uninstaller);
  for (const RegistryValue& value : RegistryValues(shown, Product())) {
    const std::wstring name = Wide(value.Name);
    if (value.IsNumber) {
      const DWORD number = value.Number;
      result = RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&number), sizeof number);
    } else {
      const std::wstring text = Wide(value.Text);
      result =
          RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    if (result != ERROR_SUCCESS) {
      error = "cannot write the registry value " + value.Name + ": " +
              SystemErrorText(static_cast<DWORD>(result));
      RegCloseKey(key);
      return false;
    }
  }
  RegCloseKey(key);
  return true;
}

// HKLM when this user may write there, else HKCU.
std::string ChooseRoot() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, OwnKey().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) == ERROR_SUCCESS) {
    RegCloseKey(key);
    return "HKLM";
  }
  return "HKCU";
}

// ---- Removal --------------------------------------------------------------------------------

enum class Removal { Removed, Missing, Failed };

// Removes <folder>\<name> without following a link: the object opened is checked to lie
// directly in `folder_real` (the folder's real path) and removed through the same handle.
Removal RemoveInFolder(const std::string& folder, const std::string& folder_real,
                       const std::string& name, std::string& why) {
  const std::string path = Join(folder, name);
  const HANDLE handle =
      CreateFileW(filesys::LongPath(path).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Removal::Missing;
    why = code == ERROR_SHARING_VIOLATION ? "in use" : SystemErrorText(code);
    return Removal::Failed;
  }
  Removal result = Removal::Failed;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    why = SystemErrorText(GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
             (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    why = "a folder now has its name";
  } else if (!LiesDirectlyIn(handle, folder_real)) {
    why = "it leads outside the installation folder";
  } else {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                   sizeof disposition)) {
      result = Removal::Removed;
    } else {
      const DWORD code = GetLastError();
      why = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED
                ? "in use or protected"
                : SystemErrorText(code);
    }
  }
  CloseHandle(handle);
  return result;
}

bool SameContent(const std::string& a, const std::string& b) {
  DWORD error = 0;
  const std::optional<std::string> first = ReadPlainFile(a, 64u << 20, error);
  const std::optional<std::string> second = ReadPlainFile(b, 64u << 20, error);
  return first && second && *first == *second;
}

// The running program's own file cannot always be removed while it runs: moved into the
// temporary folder (same volume) and removed there at restart, or removed at restart in place.
// Only a removal that the system has accepted to do at restart counts: when it refuses to
// schedule one (MoveFileEx fails; it needs the right to write the machine's pending renames),
// a moved file is put back, so that the folder keeps its uninstaller, and this is a failure.
bool RemoveRunningProgram(const std::string& path, std::string& why) {
  const std::wstring long_path = filesys::LongPath(path);
  char temp[MAX_PATH] = {};
  const DWORD length = GetTempPathA(MAX_PATH, temp);
  if (length > 0 && length < MAX_PATH) {
    // A random name, and nothing there is replaced: whatever holds a name already
    // (put there by anyone) stays, and another name is tried.
    for (int attempt = 0; attempt < io::kTemporaryNameAttempts; ++attempt) {
      std::string name;
      if (!io::TemporaryName(name)) break;
      const std::string moved = std::string(temp) + name;
      const std::wstring long_moved = filesys::LongPath(moved);
      if (MoveFileExW(long_path.c_str(), long_moved.c_str(), 0)) {
        if (MoveFileExW(long_moved.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
          Report("moved the running uninstaller to " + Utf8(moved) + "; it is removed at restart");
          return true;
        }
        const DWORD code = GetLastError();
        if (!MoveFileExW(long_moved.c_str(), long_path.c_str(), 0)) {
          why = "moved to " + Utf8(moved) +
                ", but its removal at restart could not be scheduled (" + SystemErrorText(code) +
                ")";
          return false;
        }
        break;  // back in place: try to schedule it there
      }
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (MoveFileExW(long_path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    Report(Utf8(path) + " is removed at restart");
    return true;
  }
  why = "in use, and its removal at restart could not be scheduled (" +
        SystemErrorText(GetLastError()) + ")";
  return false;
}

std::vector<std::string> FolderContents(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data{};
  const HANDLE find = FindFirstFileA(Join(folder, "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = data.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return names;
}

// Where the installation is: beside this program when the record is there, else the folder
// the key names.
std::string FindInstallation() {
  const std::string own = FolderOf(ModulePath());
  if (!own.empty() && Attributes(Join(own, kRecordFileName)) != INVALID_FILE_ATTRIBUTES) {
    return own;
  }
  if (const std::optional<std::string> location = RegisteredLocation()) {
    const Destination destination = NormaliseDestination(*location);
    if (destination.Status == DestinationStatus::Ok) return destination.Path;
  }
  return {};
}

int Refused(bool silent, const std::string& text, int code) {
  Report(text);
  if (!silent) ShowBox(nullptr, text, Texts().UninstallCaption(), MB_OK | MB_ICONERROR);
  return code;
}

}  // namespace

std::optional<std::string> RegisteredLocation() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    std::optional<std::string> location = KeyText(root, OwnKey(), "InstallLocation");
    if (location && !location->empty()) return location;
  }
  return std::nullopt;
}

bool RegisterInstallation(const std::string& destination,
                          const std::vector<InstallProgress::File>& files, std::string& error) {
  UninstallRecord record;
  record.Destination = destination;
  record.Version = Product().Version;
  record.Id = Product().Id;
  record.Name = Product().Name;
  for (const InstallProgress::File& file : files) record.Files.push_back({file.Name, file.Size});

  // The setup program is entry 0: the installer wrote it into the system directory, where it
  // runs from, and into the installation folder, where it serves as the uninstaller.
  const std::string self = ModulePath();
  record.Uninstaller = NameOf(self);
  if (!IsBareName(record.Uninstaller)) {
    error = "the setup program's own name is not usable";
    return false;
  }
  const std::string system_dir = SystemDirectory();
  if (!system_dir.empty() && SamePath(FolderOf(self), system_dir)) {
    if (const std::optional<std::uint64_t> size = FileSize(self)) {
      record.SystemProgram = self;
      record.SystemProgramSize = *size;
    }
  }
  const bool installed = std::any_of(record.Files.begin(), record.Files.end(), [&](const RecordedFile& f) {
    return filesys::SameName(f.Name, record.Uninstaller);
  });
  if (!installed) {
    // Not among the files installed (or its entry failed): a copy is put in place, replacing
    // (never following) whatever has the name.
    DWORD read_error = 0;
    const std::optional<std::string> image = ReadPlainFile(self, 64u << 20, read_error);
    if (!image) {
      error = "cannot read the setup program: " + SystemErrorText(read_error);
      return false;
    }
    if (!ReplaceFile(destination, record.Uninstaller, *image, error)) return false;
    record.Files.push_back({record.Uninstaller, image->size()});
  }

  std::optional<UninstallRecord> earlier;
  DWORD read_error = 0;
  if (const std::optional<std::string> text =
          ReadPlainFile(Join(destination, kRecordFileName), kRecordMaxBytes, read_error)) {
    earlier = ParseRecord(*text, destination, system_dir).Record;
    if (!earlier) Report("the earlier uninstall record is damaged; it is replaced");
  }
  record.Registry = ChooseRoot();
  record = MergeRecord(std::move(record), earlier);
  if (!ReplaceFile(destination, kRecordFileName, FormatRecord(record), error)) return false;
  if (!WriteKey(record, RootKey(record.Registry), error)) return false;
  Report("registered for removal under " + record.Registry + "\\" + OwnKey());
  return true;
}

namespace {

// An installation found and its record read: what the removal works from.
struct Installation {
  std::string Folder;      // canonical
  std::string FolderReal;  // its real path, which every file is checked against
  std::string SystemDir;
  UninstallRecord Record;
};

// Finds the installation and reads its record. On refusal, reports (and shows unless
// silent) why and sets code to the exit code.
std::optional<Installation> LocateInstallation(bool silent, int& code) {
  auto refuse = [&](const std::string& text, int exit_code) {
    code = Refused(silent, text, exit_code);
    return std::nullopt;
  };
  const std::string& name = Texts().Name();
  const std::string located = FindInstallation();
  if (located.empty())
    return refuse(name + " is not installed: no uninstall record was found.", kUninstallNothing);
  const Destination destination = NormaliseDestination(located);
  if (destination.Status != DestinationStatus::Ok)
    return refuse(name + " is not installed: no uninstall record was found.", kUninstallNothing);
  const std::string folder = destination.Path;
  const std::string shown = Utf8(folder);

  // The folder itself must be a folder, not a link to one, and its real path is what every
  // file is checked against.
  const DWORD attributes = Attributes(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return refuse(name + " is not installed in " + shown + ": the folder is gone.",
                  kUninstallNothing);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return refuse("Nothing was removed: " + shown + " is a link, not a folder.", kUninstallRefused);
  }
  const std::string folder_real = RealFolder(folder);
  if (folder_real.empty())
    return refuse("Nothing was removed: cannot open " + shown + ".", kUninstallRefused);

  DWORD read_error = 0;
  const std::optional<std::string> text =
      ReadPlainFile(Join(folder, kRecordFileName), kRecordMaxBytes, read_error);
  if (!text) {
    if (read_error == ERROR_FILE_NOT_FOUND)
      return refuse(name + " is not installed in " + shown + ": no uninstall record.",
                    kUninstallNothing);
    return refuse("Nothing was removed: the uninstall record in " + shown + " cannot be read (" +
                      SystemErrorText(read_error) + ").",
                  kUninstallRefused);
  }
  const std::string system_dir = SystemDirectory();
  RecordReading reading = ParseRecord(*text, folder, system_dir);
  if (!reading.Record)
    return refuse("Nothing was removed: " + Utf8(reading.Error) + ".", kUninstallRefused);
  return Installation{folder, folder_real, system_dir, std::move(*reading.Record)};
}

// Asks whether to go on (never when silent); reports a refusal.
bool Confirmed(bool silent, const std::string& folder) {
  if (silent) return true;
  if (ShowBox(nullptr, Texts().UninstallQuestion(Utf8(folder)), Texts().UninstallCaption(),
              MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES) {
    return true;
  }
  Report("uninstall cancelled by the user; nothing was removed");
  return false;
}

// Removes a copy of the setup program: name in dir, whose real path is dir_real (empty when
// the folder could not be opened; why then says so already), found at path. When the copy is
// this very program, which cannot be deleted while it runs, RemoveRunningProgram takes it.
// Returns whether it goes; why tells why not.
bool RemoveProgramCopy(const std::string& dir, const std::string& dir_real, const std::string& name,
                       const std::string& path, const std::string& self, std::string& why) {
  if (!dir_real.empty() && RemoveInFolder(dir, dir_real, name, why) != Removal::Failed) return true;
  return SamePath(path, self) && RemoveRunningProgram(path, why);
}

// Removes the recorded files of the folder but the uninstaller itself.
void RemoveInstalledFiles(const Installation& installation, UninstallOutcome& outcome) {
  const UninstallRecord& record = installation.Record;
  for (const RecordedFile& file : record.Files) {
    // Its own file goes last: the same name in another case is still this program.
    if (filesys::SameName(file.Name, record.Uninstaller)) continue;
    std::string why;
    switch (RemoveInFolder(installation.Folder, installation.FolderReal, file.Name, why)) {
      case Removal::Removed:
      case Removal::Missing:
        outcome.Removed.push_back(Utf8(file.Name));
        break;
      case Removal::Failed:
        outcome.Failed.emplace_back(Utf8(file.Name), why);
        Report("not removed: " + Utf8(QuotedName(file.Name, 255)) + ": " + why);
        break;
    }
  }
}

// The records of the other installations listed under the Uninstall keys of HKLM and HKCU
// (every product's, this one's in another folder too): those whose InstallLocation holds an
// uninstall record. A key without one is another installer's; a record that cannot be read or
// is refused is left out, with a line in the log (it cannot be uninstalled either).
std::vector<UninstallRecord> OtherRecords(const std::string& own_folder,
                                          const std::string& system_dir) {
  std::vector<UninstallRecord> records;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY uninstall = nullptr;
    if (RegOpenKeyExA(root, kUninstallRoot, 0, KEY_READ, &uninstall) != ERROR_SUCCESS) continue;
    for (DWORD index = 0;; ++index) {
      char name[256] = {};
      DWORD length = sizeof name;
      const LONG result =
          RegEnumKeyExA(uninstall, index, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (result == ERROR_NO_MORE_ITEMS) break;
      if (result != ERROR_SUCCESS) continue;
      const std::optional<std::string> location = KeyText(
          root, std::string(kUninstallRoot) + "\\" + std::string(name, length), "InstallLocation");
      if (!location) continue;
      const Destination folder = NormaliseDestination(*location);
      if (folder.Status != DestinationStatus::Ok || SamePath(folder.Path, own_folder)) continue;
      DWORD read_error = 0;
      const std::optional<std::string> text =
          ReadPlainFile(Join(folder.Path, kRecordFileName), kRecordMaxBytes, read_error);
      if (!text) {
        if (read_error != ERROR_FILE_NOT_FOUND && read_error != ERROR_PATH_NOT_FOUND) {
          Report("skipped the uninstall record in " + Utf8(folder.Path) + ": " +
                 SystemErrorText(read_error));
        }
        continue;
      }
      RecordReading reading = ParseRecord(*text, folder.Path, system_dir);
      if (!reading.Record) {
        Report("skipped the uninstall record in " + Utf8(folder.Path) + ": " + Utf8(reading.Error));
        continue;
      }
      records.push_back(std::move(*reading.Record));
    }
    RegCloseKey(uninstall);
  }
  return records;
}

// The one file outside the folder, the copy in the system folder: removed only when it is
// this very program, when the setup program that started this uninstall does not run it
// (`keep`), and when no other installation's record lists it.
void RemoveSystemProgram(const Installation& installation, const std::string& self, bool keep,
                         UninstallOutcome& outcome) {
  const std::string& program = installation.Record.SystemProgram;
  if (program.empty() || Attributes(program) == INVALID_FILE_ATTRIBUTES) return;
  if (keep) {
    Report("kept " + Utf8(program) + ": the setup program that asked for this uninstall (" +
           kKeepSystemProgramSwitch + ") runs from it");
    return;
  }
  if (const std::optional<std::string> user =
          SystemProgramNeededBy(program, installation.Folder,
                                OtherRecords(installation.Folder, installation.SystemDir))) {
    Report("kept " + Utf8(program) + ": the installation in " + Utf8(*user) + " lists it too");
    return;
  }
  if (!SameContent(program, self)) {
    Report("left " + Utf8(program) + ": it is not the program that installed " + Texts().Name() +
           " here");
    return;
  }
  const std::string system_real = RealFolder(installation.SystemDir);
  std::string why;
  if (system_real.empty()) why = "cannot open the system folder";
  if (RemoveProgramCopy(installation.SystemDir, system_real, NameOf(program), program, self, why)) {
    outcome.Removed.push_back(Utf8(program));
  } else {
    outcome.Failed.emplace_back(Utf8(program), why);
    Report("not removed: " + Utf8(program) + ": " + why);
  }
}

// The installation's key goes only when it describes this installation.
void RemoveKey(const Installation& installation, UninstallOutcome& outcome) {
  const HKEY root = RootKey(installation.Record.Registry);
  const std::optional<std::string> location = KeyText(root, OwnKey(), "InstallLocation");
  if (!location || !SamePath(*location, installation.Folder)) {
    outcome.KeyRemoved = true;
    return;
  }
  const LONG result = RegDeleteKeyA(root, OwnKey().c_str());
  outcome.KeyRemoved = result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
  if (!outcome.KeyRemoved) outcome.KeyError = SystemErrorText(static_cast<DWORD>(result));
}

// Whether `path` is a plain file (no link, no folder) lying directly in `folder`.
bool PlainFileDirectlyIn(const std::string& folder, const std::string& path) {
  const std::string folder_real = RealFolder(folder);
  if (folder_real.empty()) return false;
  const HANDLE handle = CreateFileW(filesys::LongPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain =
      GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      LiesDirectlyIn(handle, folder_real);
  CloseHandle(handle);
  return plain;
}

}  // namespace

bool RemoveEarlierInstallation(const std::string& destination, std::string& error) {
  const std::optional<std::string> registered = RegisteredLocation();
  if (!registered) return true;
  const Destination earlier = NormaliseDestination(*registered);
  if (earlier.Status != DestinationStatus::Ok || SamePath(earlier.Path, destination)) return true;
  const std::string& folder = earlier.Path;
  const std::string shown = Utf8(folder);
  auto fail = [&](const std::string& why) {
    error = Product().Name + " is installed in " + shown +
            ", and that installation could not be removed: " + why +
            ". Uninstall it first, or install into " + shown;
    return false;
  };

  DWORD read_error = 0;
  const std::optional<std::string> text =
      ReadPlainFile(Join(folder, kRecordFileName), kRecordMaxBytes, read_error);
  if (!text) {
    if (read_error == ERROR_FILE_NOT_FOUND || read_error == ERROR_PATH_NOT_FOUND) {
      Report("the registration names " + shown +
             ", where nothing is installed any more; it is replaced");
      return true;
    }
    return fail("its uninstall record cannot be read (" + SystemErrorText(read_error) + ")");
  }
  const RecordReading reading = ParseRecord(*text, folder, SystemDirectory());
  if (!reading.Record) return fail(Utf8(reading.Error));
  const UninstallRecord& record = *reading.Record;
  if (!record.Id.empty() && !product::SameId(record.Id, Product().Id))
    return fail("its uninstall record belongs to another product (" + record.Id + ")");

  // The uninstaller the record names, in that folder: never the registry's command string.
  const std::string uninstaller = Join(folder, record.Uninstaller);
  if (!PlainFileDirectlyIn(folder, uninstaller))
    return fail("its uninstaller " + Utf8(uninstaller) + " is missing or not a plain file");

  const std::string command = EarlierUninstallCommand(uninstaller);
  Report("removing the earlier installation in " + shown + ": " + Utf8(command));
  std::wstring command_line = Wide(Utf8(command));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(Wide(Utf8(uninstaller)).c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      0, nullptr, nullptr, &startup, &process)) {
    return fail("its uninstaller cannot be started (" + SystemErrorText(GetLastError()) + ")");
  }
  CloseHandle(process.hThread);
  const DWORD waited = WaitForSingleObject(process.hProcess, kEarlierUninstallTimeoutMs);
  DWORD code = STILL_ACTIVE;
  if (waited == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  if (waited != WAIT_OBJECT_0) return fail("its uninstaller did not finish within 10 minutes");
  if (!EarlierUninstallSucceeded(code)) return fail(EarlierUninstallFailure(code));
  Report("removed the earlier installation in " + shown);
  return true;
}

int RunUninstall(bool silent, bool keep_system_program) {
  int refusal = kUninstallNothing;
  const std::optional<Installation> found = LocateInstallation(silent, refusal);
  if (!found) return refusal;
  const Installation& installation = *found;
  const std::string& folder = installation.Folder;
  const UninstallRecord& record = installation.Record;

  if (!Confirmed(silent, folder)) return kUninstallCancelled;
  Report("uninstalling from " + Utf8(folder));
  // Temporaries that a killed installer or setup program left (none that is open elsewhere).
  if (const int stale = filesys::RemoveStaleTemporaries(folder); stale > 0)
    Report("removed " + std::to_string(stale) + " stale temporary file(s)");

  UninstallOutcome outcome;
  outcome.Folder = Utf8(folder);
  RemoveInstalledFiles(installation, outcome);
  const std::string self = ModulePath();
  if (outcome.Failed.empty()) RemoveSystemProgram(installation, self, keep_system_program, outcome);
  if (outcome.Failed.empty()) {
    std::string why;
    if (RemoveProgramCopy(folder, installation.FolderReal, record.Uninstaller,
                          Join(folder, record.Uninstaller), self, why)) {
      outcome.Removed.push_back(Utf8(record.Uninstaller));
    } else {
      outcome.Failed.emplace_back(Utf8(record.Uninstaller), why);
    }
  }
  if (outcome.Failed.empty()) RemoveKey(installation, outcome);
  if (outcome.Failed.empty() && outcome.KeyRemoved) {
    std::string why;
    if (RemoveInFolder(folder, installation.FolderReal, kRecordFileName, why) == Removal::Failed)
      Report("the uninstall record stays: " + why);
    const std::vector<std::string> kept = FolderContents(folder);
    for (const std::string& name : kept) outcome.Kept.push_back(Utf8(name));
    outcome.FolderRemoved = kept.empty() && RemoveDirectoryW(filesys::LongPath(folder).c_str());
  }

  const std::string result = OutcomeText(outcome, Texts().Name());
  Report(result);
  if (!silent) {
    ShowBox(
        nullptr, result, Texts().UninstallCaption(),
        MB_OK | (ExitCodeOf(outcome) == kUninstallRemoved ? MB_ICONINFORMATION : MB_ICONWARNING));
  }
  return ExitCodeOf(outcome);
}

}  // namespace lumetra::splash
