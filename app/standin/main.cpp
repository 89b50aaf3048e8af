// The executable's entry point on machines without the Windows Runtime: runs the shell against the
// stand-in platform and prints every platform call, one per line, as it happens.
//
//   quenda [--fail CALL=CODE]...
//
// --fail makes every call named CALL (as printed, without its parenthesised detail) return CODE, a
// hexadecimal failure code such as 0x80004005. A failure ends the process as it does on Windows.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "app/src/entry.h"
#include "app/standin/standin_platform.h"

namespace {

bool add_failure(quenda::standin::CallRecord& record, std::string_view option) {
  auto equals = option.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  std::string code_text(option.substr(equals + 1));
  char* end = nullptr;
  errno = 0;
  auto code = std::strtoul(code_text.c_str(), &end, 16);
  if (code_text.empty() || *end != '\0' || errno != 0 || code > 0xFFFFFFFFul) return false;
  auto hresult = static_cast<quenda::platform::Hresult>(static_cast<std::uint32_t>(code));
  if (!quenda::platform::failed(hresult)) return false;
  record.fail(std::string(option.substr(0, equals)), hresult);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  quenda::standin::StandInPlatform platform;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--fail" && i + 1 < argc && add_failure(platform.record(), argv[i + 1])) {
      ++i;
      continue;
    }
    std::cerr << "usage: quenda [--fail CALL=CODE]...  (CODE: a hexadecimal failure code)\n";
    return 2;
  }
  platform.record().echo_to(&std::cout);
  return quenda::run_application(platform);
}
