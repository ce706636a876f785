// The shell on GTK: toolkit start, plugin initialisation, the setup step and the main loop.
#include "shell/app.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/restart.h"
#include "shell/runtime.h"
#include "shell/test_hooks.h"
#include "support/log.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace shell {

namespace {

struct Running {
    Builder builder;
    AppContext context;
    std::shared_ptr<AppHandle> handle;
};

Running* g_running = nullptr;
std::atomic<bool> g_restart{false};
std::filesystem::path g_installation;  // taken at start, before an update can rename over it

// Asked from any thread: the loop ends on the main thread, then the process starts anew.
void request_restart() {
    g_restart = true;
    g_idle_add(
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

[[noreturn]] void restart_process() {
    tovrana::log::flush();
    const auto args = own_arguments();
    // Every descriptor of ours is close-on-exec, so the new image can bind port 3002 again.
    std::string cause = exec_program(g_installation, args);
    // Without the installed file, the old image is better than no program at all.
    cause += "; " + exec_program("/proc/self/exe", args);
    die("error while restarting Tovrana", cause);
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The compiled-in icon is the default of every window, so a window that sets none of its own
// still shows it (the window manager reads it from _NET_WM_ICON).
void set_default_window_icon(const AppConfig& config) {
    expect_main_thread(__func__);
    const std::size_t size = static_cast<std::size_t>(config.icon_width) * config.icon_height * 4;
    if (config.icon_width <= 0 || config.icon_height <= 0 || config.icon_rgba.size() != size)
        return;
    // The pixbuf copies nothing: the pixels stay in the executable's read-only data.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(config.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               config.icon_width, config.icon_height,
                                               config.icon_width * 4, nullptr, nullptr);
    GList* icons = g_list_append(nullptr, icon);
    gtk_window_set_default_icon_list(icons);
    g_list_free(icons);
    g_object_unref(icon);
}

gboolean run_setup(gpointer) {
    expect_main_thread(__func__);
    if (g_running->builder.setup) {
        auto r = g_running->builder.setup(*g_running->handle);
        if (!r) die("Failed to setup app", r.error());
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

const AppHandle& gtk_app_handle() {
    return *g_running->handle;
}
std::shared_ptr<const AppHandle> gtk_app_handle_ptr() {
    return g_running->handle;
}
const Builder& gtk_builder() {
    return g_running->builder;
}

void run_app(Builder builder, AppContext context) {
    expect_main_thread(__func__);
    g_installation = process_installation_path();
    GError* error = nullptr;
    if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
        const std::string cause = error ? error->message : "cannot open display";
        if (error) g_error_free(error);
        die("Failed to initialize gtk backend!", cause);
    }

    g_running = new Running{std::move(builder), std::move(context), std::make_shared<AppHandle>()};
    auto& handle = *g_running->handle;
    handle.context = &g_running->context;
    handle.path_env = process_path_env();
    handle.emit_sink = gtk_emit_to_pages;
    handle.eval_in_window = gtk_eval_in_window;
    handle.restart = request_restart;

    if (auto r = apply_test_settings(g_running->context.settings); !r)
        die(fmt::format("error while running {}", g_running->context.config->product_name),
            r.error());

    for (auto& plugin : g_running->builder.plugins) {
        if (!plugin.init) continue;
        auto r = plugin.init(g_running->context, handle);
        if (!r)
            die(fmt::format("error while running {}", g_running->context.config->product_name),
                r.error());
    }

    gtk_set_asset_scope(build_asset_scope(g_running->context.config->asset_scope, handle));

    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto temp = handle.path(BaseDir::temp);
    const std::string warning = appimage_warning(env_or_empty("APPIMAGE"), env_or_empty("APPDIR"),
                                                 exe.string(), temp ? temp->string() : "/tmp");
    if (!warning.empty()) tovrana::log::warn("tovrana_shell", "{}", warning);

    set_default_window_icon(*g_running->context.config);
    g_idle_add(run_setup, nullptr);
    gtk_main();
    if (g_restart) restart_process();
    exit_process(gtk_exit_code());
}

}  // namespace shell
