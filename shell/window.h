// Creating the program's windows (each holding one web view).
#pragma once

#include "support/result.h"

#include <string>
#include <vector>

namespace shell {

struct WindowDesc {
    std::string label;
    std::string url;
    std::string title;
    std::string user_agent;
    std::vector<std::string> init_scripts;  // run at document start, main frame only
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
};

tovrana::Result<void> create_window(const WindowDesc& desc);

}  // namespace shell
