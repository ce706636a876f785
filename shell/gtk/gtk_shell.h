// Internal glue between the GTK parts of the shell.
#pragma once

#include "shell/app.h"
#include "shell/asset.h"
#include "shell/plugin_commands.h"
#include "shell/test_hooks.h"

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The toolkit's own tag names, declared ahead so that this header needs no toolkit header.
// NOLINTBEGIN(bugprone-reserved-identifier)
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GtkNativeDialog GtkNativeDialog;
// NOLINTEND(bugprone-reserved-identifier)

namespace shell {

const AppHandle& gtk_app_handle();
std::shared_ptr<const AppHandle> gtk_app_handle_ptr();
const Builder& gtk_builder();

tovrana::Result<void> gtk_emit_to_pages(std::string_view name, const std::string& payload);
tovrana::Result<void> gtk_eval_in_window(std::string_view label, const std::string& script);
int gtk_exit_code();

// A window's web view on the default web context, with the program's media settings and
// permission answers; the main one is the view a test-only automation session drives.
GtkWidget* new_web_view(WebKitUserContentManager* content, bool main_view);

#if TOVRANA_TEST_HOOKS
// Answers a shown file-open dialog as the test's answers file says. Main thread only.
void answer_chooser_for_test(GtkNativeDialog* dialog, const ChooserAnswer& answer);
#endif

// True only while the view's committed main document was answered by this process's own UI
// server (its main response carried the start's proof key) and the view is on that origin.
// Page calls, asset bytes and raw-bytes answers are given to such a document only.
bool main_page_proven(WebKitWebView* view);
void gtk_set_asset_scope(AssetScope scope);

// The window a plugin command was called from, as the bodies that need it see it.
struct PluginTarget {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::vector<std::string> window_labels;  // every window of the program
    PageEvents events;                       // the window's listeners, and every window's
};

// Runs an admitted plugin command of the table (shell/plugin_commands.h) and answers it
// once, now or when a dialog closes. Main thread only.
void run_plugin_command(const PluginTarget& target, std::string_view key,
                        const boost::json::value* args, Responder responder);

}  // namespace shell
