// Reads a program's resources the way Windows does and prints what it finds, one line each
// (UTF-8): the version strings through GetFileVersionInfoW/VerQueryValueW, the fixed version
// numbers, the number of icons ExtractIconExW sees, the number of images in the first icon
// group and the sizes of the icons that LoadImageW makes from it, and whether the manifest asks for an
// administrator. Exit code 0 when the file could be read at all, 1 otherwise.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

BOOL CALLBACK FirstGroup(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) {
  *reinterpret_cast<LPWSTR*>(found) = name;
  return FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: version-probe PROGRAM\n");
    return 2;
  }
  const wchar_t* path = argv[1];
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) {
    std::printf("no version information (error %lu)\n", GetLastError());
    return 1;
  }
  std::string info(size, '\0');
  if (!GetFileVersionInfoW(path, 0, size, info.data())) return 1;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr) {
    std::printf("FixedFileVersion=%lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
                fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
  }
  for (const wchar_t* key : {L"ProductName", L"FileDescription", L"CompanyName", L"ProductVersion", L"FileVersion"}) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    wchar_t* value = nullptr;
    if (VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) && value != nullptr) {
      std::printf("%s=%s\n", Utf8(key).c_str(), Utf8(value).c_str());
    }
  }
  std::printf("Icons=%u\n", ExtractIconExW(path, -1, nullptr, nullptr, 0));

  const HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module != nullptr) {
    LPWSTR group = nullptr;
    EnumResourceNamesW(module, MAKEINTRESOURCEW(14), FirstGroup, reinterpret_cast<LONG_PTR>(&group));
    const HRSRC directory = group != nullptr ? FindResourceW(module, group, MAKEINTRESOURCEW(14)) : nullptr;
    if (directory != nullptr && SizeofResource(module, directory) >= 6) {
      const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(module, directory)));
      std::printf("IconImages=%u\n", bytes[4] | bytes[5] << 8);
    }
    for (int edge : {16, 32, 48}) {
      const auto icon = static_cast<HICON>(LoadImageW(module, group, IMAGE_ICON, edge, edge, 0));
      ICONINFO parts{};
      BITMAP bitmap{};
      if (icon != nullptr && GetIconInfo(icon, &parts) && GetObjectW(parts.hbmColor, sizeof bitmap, &bitmap)) {
        std::printf("Icon%d=%ldx%ld\n", edge, bitmap.bmWidth, bitmap.bmHeight);
      }
      if (parts.hbmColor) DeleteObject(parts.hbmColor);
      if (parts.hbmMask) DeleteObject(parts.hbmMask);
      if (icon) DestroyIcon(icon);
    }
    const HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (manifest != nullptr) {
      const auto* text = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
      const std::string xml(text, SizeofResource(module, manifest));
      std::printf("Manifest=%s\n", xml.find("requireAdministrator") != std::string::npos ? "requireAdministrator" : "other");
    }
    FreeLibrary(module);
  }
  return 0;
}
