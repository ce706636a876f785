// The shell's own page script (command entry point and event bridge) and the scripts its
// plugins add. They run at document start in the main frame only.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// The entry point asks for its document's secret at document start and keeps it in a closure
// that sub-frames cannot reach.
std::string bridge_script();
std::string link_opener_script();
std::string dialog_script();

inline constexpr const char* kMessageHandler = "__tovrana_ipc__";
inline constexpr const char* kDispatch = "__TOVRANA_IPC_DISPATCH__";

}  // namespace shell
