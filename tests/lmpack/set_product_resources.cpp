// Writes product resources into a program with SetProductResources, for the test under Wine:
//   set-product-resources IN OUT NAME VERSION PUBLISHER [ICON.ico]
// Exit code 0 when written; 1 with the writer's reason on stderr.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "pe_resources.h"

namespace {

std::optional<std::vector<std::uint8_t>> Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: set-product-resources IN OUT NAME VERSION PUBLISHER [ICON.ico]\n");
    return 2;
  }
  auto pe = Read(argv[1]);
  std::optional<std::vector<std::uint8_t>> icon;
  if (argc == 7) icon = Read(argv[6]);
  if (!pe || (argc == 7 && !icon)) {
    std::fprintf(stderr, "set-product-resources: cannot read the input\n");
    return 1;
  }
  const auto problem = lumetra::lmpack::SetProductResources(
      *pe, lumetra::lmpack::InstallerResources(argv[3], argv[4], argv[5], icon));
  if (problem) {
    std::fprintf(stderr, "set-product-resources: %s\n", problem->c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(pe->data()), static_cast<std::streamsize>(pe->size()));
  return out ? 0 : 1;
}
