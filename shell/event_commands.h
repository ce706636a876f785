// The event commands of the plugin command table (listen, unlisten, emit, emit_to): they read
// their arguments here and work on the calling window's PageEvents, so the toolkit only keeps
// the listeners and delivers the events.
#pragma once

#include "shell/plugin_commands.h"

namespace shell {

void listen_command(const PluginCall& c, const Responder& responder);
void unlisten_command(const PluginCall& c, const Responder& responder);
void emit_command(const PluginCall& c, const Responder& responder);
void emit_to_command(const PluginCall& c, const Responder& responder);

}  // namespace shell
