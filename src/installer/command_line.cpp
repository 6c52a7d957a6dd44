// The installer's own command line, read the way NSIS installers read theirs: arguments are
// separated by blanks and may be enclosed in double quotes; "/S" (case-sensitive) asks for a
// silent install; "/D=" must come last and takes the rest of the line, spaces included and
// without quotes, as the installation directory. Anything else is ignored, so an installer
// started without arguments behaves as it always did.

#include <string_view>

#include "installer/installer.h"

namespace lumetra::installer {

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kDirectorySwitch = "/D=";

std::string_view TrimTrailingBlanks(std::string_view text) {
  const std::size_t end = text.find_last_not_of(kBlanks);
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

}  // namespace

CommandLineOptions ParseCommandLine(std::string_view arguments) {
  CommandLineOptions options;
  std::string_view directory;
  std::size_t pos = 0;
  while (true) {
    pos = arguments.find_first_not_of(kBlanks, pos);
    if (pos == std::string_view::npos) break;
    std::string_view rest = arguments.substr(pos);
    if (rest.starts_with(kDirectorySwitch)) {
      directory = TrimTrailingBlanks(rest.substr(kDirectorySwitch.size()));
      break;
    }
    std::string_view token;
    if (rest.front() == '"') {
      const std::size_t close = rest.find('"', 1);
      token = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      pos += close == std::string_view::npos ? rest.size() : close + 1;
      if (token.starts_with(kDirectorySwitch)) {
        directory = token.substr(kDirectorySwitch.size());
        break;
      }
    } else {
      token = rest.substr(0, rest.find_first_of(kBlanks));
      pos += token.size();
    }
    if (token == "/S") options.silent = true;
  }
  if (!directory.empty()) options.install_dir = std::string(directory);
  return options;
}

}  // namespace lumetra::installer
