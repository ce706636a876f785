// The program's open windows as the GTK shell's window, bridge and scheme files share them.
// Main thread only.
#pragma once

#include "shell/gtk/gtk_shell.h"
#include "shell/plugin_commands.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The local UI server's origin: the only one whose pages get the bridge, asset bytes and CORS
// answers.
inline constexpr const char* kTrustedOrigin = "http://localhost:3002";

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::vector<std::string> init_scripts;
    // The secret of the document now in the main frame, handed to its bridge script once.
    std::string secret;
    bool secret_open = false;      // a new document committed and has not asked yet
    bool proven = false;           // the committed document came from this process's server
    std::uint64_t generation = 0;  // new with every document; stale answers are dropped
    EventListeners listeners;
};

using WindowMap = std::map<std::string, std::unique_ptr<Window>, std::less<>>;

WindowMap& windows();
Window* find_window(std::string_view label);

// Gives the window's content manager the bridge: its page scripts and the message handler
// that page calls arrive at (shell/gtk/bridge.cpp).
void attach_bridge(Window& w);

// The shell's page scheme and the asset scheme on the default web context, once
// (shell/gtk/schemes.cpp).
void register_schemes_once();

}  // namespace shell
