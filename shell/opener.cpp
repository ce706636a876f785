/*
 * Decides which addresses the link opener accepts and hands an address to the first desktop
 * launcher that starts. open_link checks the address with opener_accepts, then calls
 * open_with_desktop. That function detects WSL once, builds the argument vectors with
 * opener_launchers and runs each with a 60-second limit. Only a launcher that fails to start
 * passes the turn to the next one.
 */
#include "shell/opener.h"

#include "support/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

namespace shell {

bool opener_accepts(std::string_view url) {
    auto word_char = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_';
    };
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (url.starts_with(prefix) && url.size() > prefix.size() + 1 &&
            word_char(url[prefix.size()]))
            return true;
    }
    return false;
}

namespace {

// A launcher hands the address over and returns at once; one that has not done so by then has
// hung (it is killed; whatever it started keeps running).
constexpr std::chrono::seconds kLauncherTimeLimit{60};

bool mentions_wsl(const std::string& text) {
    std::string lower;
    std::transform(text.begin(), text.end(), std::back_inserter(lower),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "microsoft" is matched in any case, "WSL" only in upper case.
    return lower.find("microsoft") != std::string::npos || text.find("WSL") != std::string::npos;
}

// Reads only the first line; a missing file gives an empty text, which mentions neither.
std::string read_small_file(const char* path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

}  // namespace

bool running_under_wsl() {
    // A function-local static is initialised once on the first call, so both files are read once
    // per process.
    static const bool wsl = mentions_wsl(read_small_file("/proc/sys/kernel/osrelease")) ||
                            mentions_wsl(read_small_file("/proc/version"));
    return wsl;
}

std::vector<std::vector<std::string>> opener_launchers(std::string_view url, bool under_wsl,
                                                       const std::filesystem::path& cwd) {
    const std::string text(url);
    std::vector<std::vector<std::string>> launchers;
    if (under_wsl) {
        std::string target = text;
        // "/home/u/a.pdf" with cwd "/home/u" becomes "a.pdf"; web addresses do not begin with "/"
        // and pass unchanged.
        if (target.starts_with("/") && !cwd.empty()) {
            const auto relative = std::filesystem::path(target).lexically_relative(cwd);
            if (!relative.empty()) target = relative.string();
        }
        launchers.push_back({"wslview", target});
    }
    launchers.push_back({"xdg-open", text});
    launchers.push_back({"gio", "open", text});
    launchers.push_back({"gnome-open", text});
    launchers.push_back({"kde-open", text});
    return launchers;
}

tovrana::Result<void> open_with_desktop(std::string_view url) {
    std::filesystem::path cwd;
    const bool wsl = running_under_wsl();
    if (wsl) {
        std::error_code ec;
        cwd = std::filesystem::current_path(ec);
    }
    std::string last_start_error;
    // A timeout or a non-zero exit ends the search with an error; only a start failure moves on to
    // the next launcher.
    for (auto& argv : opener_launchers(url, wsl, cwd)) {
        tovrana::ProcessSpec options;
        options.argv = std::move(argv);
        options.time_limit = kLauncherTimeLimit;
        auto run = tovrana::run_process(options);
        if (!run) {
            last_start_error = run.error();
            continue;
        }
        if (run->timed_out)
            return tovrana::make_error(tovrana::timed_out_text(
                fmt::format("Launcher {}", tovrana::describe_command(options.argv)),
                kLauncherTimeLimit));
        if (run->status.success()) return {};
        return tovrana::make_error(fmt::format("Launcher {} failed with {}",
                                               tovrana::describe_command(options.argv),
                                               tovrana::describe(run->status)));
    }
    // Reached only when no launcher started.
    return tovrana::make_error(last_start_error);
}

Answer open_link(std::string_view url) {
    if (!opener_accepts(url))
        return Answer::error(fmt::format("Scoped shell IO error: {} is not allowed", url));
    auto opened = open_with_desktop(url);
    return opened ? Answer::null() : Answer::error(opened.error());
}

}  // namespace shell
