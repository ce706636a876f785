// Keeping the program up to date: the light version check of the page, and the commands that
// drive the shell's updater (manifest check, signed download, installation in place, restart),
// both as the program's own commands and as the updater plugin's page commands.
#pragma once

#include "shell/app.h"
#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"
#include "src/lib/update/minisign.h"
#include "src/lib/update/update_install.h"
#include "src/lib/update/update_version.h"
#include "src/lib/update/updater.h"

#include <boost/json/value.hpp>

#include <memory>
#include <string_view>

namespace tovrana::lib {

// The command bodies.
shell::asio::awaitable<shell::Answer> check_latest_version(Args args);
shell::asio::awaitable<shell::Answer> check_for_updates(Args args);
shell::asio::awaitable<shell::Answer> download_and_install_update(Args args);

// The same with the installation given, for tests.
shell::asio::awaitable<shell::Answer> check_for_updates_in(
    std::shared_ptr<const shell::AppHandle> app, InstallEnv env);
shell::asio::awaitable<shell::Answer> download_and_install_update_in(
    std::shared_ptr<const shell::AppHandle> app, InstallEnv env);

// The updater plugin's page commands ("check", "download", "install",
// "download_and_install"), each run as a task.
std::map<std::string, shell::PluginCommand, std::less<>> updater_plugin_commands();

// One of them with the installation given, for tests.
shell::asio::awaitable<shell::Answer> run_updater_plugin_command(
    std::string_view command, boost::json::value args, std::shared_ptr<const shell::AppHandle> app,
    InstallEnv env);

}  // namespace tovrana::lib
