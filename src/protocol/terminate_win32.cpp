// The handler std::terminate calls in the installer and the setup program.
//
// The runtime's default handler prints the thrown type's name demangled, and so brings the
// whole demangler (about 46 KB) into both programs, which travel inside every package. This
// one replaces it at link time (it has the same name, so the runtime's is never linked) and
// says the same on the standard error, with the type's name as the compiler spells it, then
// aborts as the default does.

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static bool terminating = false;
  if (terminating) {
    std::fputs("terminate called recursively\n", stderr);
    std::abort();
  }
  terminating = true;
  if (const std::type_info* type = abi::__cxa_current_exception_type(); type != nullptr) {
    const char* name = type->name();
    std::fputs("terminate called after throwing an instance of '", stderr);
    std::fputs(name[0] == '*' ? name + 1 : name, stderr);
    std::fputs("'\n", stderr);
    try {
      throw;
    } catch (const std::exception& failure) {
      std::fputs("  what():  ", stderr);
      std::fputs(failure.what(), stderr);
      std::fputs("\n", stderr);
    } catch (...) {
    }
  } else {
    std::fputs("terminate called without an active exception\n", stderr);
  }
  std::abort();
}

}  // namespace __gnu_cxx
