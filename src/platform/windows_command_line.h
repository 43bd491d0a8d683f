// How a Windows program reads its command line back into arguments (CommandLineToArgvW and the C
// runtime), and the quoting that survives it. A pure text function, built on every system so that
// its tests run everywhere: the Windows process start and the update installer's parameters use
// it.
#pragma once

#include <string>
#include <string_view>

namespace kv::platform {

// One argument quoted so that CommandLineToArgvW and the C runtime give it back unchanged: as it
// is when it is not empty and holds no space, tab, line feed, vertical tab, double quote or any
// character of `also_quoted`; otherwise in double quotes, with each quote preceded by a backslash
// and the backslashes before a quote (or before the closing quote) doubled. `also_quoted` names
// characters that the receiving program would take for something else outside quotes, such as
// the "/" of an installer's switches.
std::string quote_windows_argument(std::string_view argument, std::string_view also_quoted = {});

}  // namespace kv::platform
