// The test-only answer to a file-open dialog: the shown chooser gets the answer's paths
// selected the way a user's clicks would, then the same response a click on its button sends,
// so the dialog's own reading of the selection (filters, single or multiple choice, folders)
// decides what the page gets.
#include "shell/gtk/gtk_shell.h"
#include "shell/runtime.h"
#include "support/log.h"

#if TOVRANA_TEST_HOOKS
#include <gtk/gtk.h>

#include <set>

namespace shell {

namespace {

// The chooser loads the folder before it can select in it; a few seconds is plenty.
constexpr guint kPollMs = 50;
constexpr int kMaxPolls = 60;

struct Answering {
    GtkNativeDialog* dialog;
    std::vector<std::string> wanted;  // absolute paths, in the answer's order
    int polls = 0;
    std::set<std::string> last;  // the multiple choice made at the poll before
    int stable = 0;
};

std::string absolute(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* p = g_file_get_path(file);
    std::string out = p ? p : path;
    g_free(p);
    g_object_unref(file);
    return out;
}

std::set<std::string> selected(GtkFileChooser* chooser) {
    std::set<std::string> paths;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* f = files; f; f = f->next)
        if (gchar* path = g_file_get_path(G_FILE(f->data))) {
            paths.insert(path);
            g_free(path);
        }
    g_slist_free_full(files, g_object_unref);
    return paths;
}

void select_path(GtkFileChooser* chooser, const std::string& path, bool select) {
    GFile* file = g_file_new_for_path(path.c_str());
    if (select)
        gtk_file_chooser_select_file(chooser, file, nullptr);
    else
        gtk_file_chooser_unselect_file(chooser, file);
    g_object_unref(file);
}

// Every selection call replaces the one before, so several files are chosen as a user does
// it with the keyboard: select all of the folder, then leave out what is not wanted. Files the
// filter hides stay out, as they would for a user. (Only rows that are selected are left out:
// unselecting a hidden row clears a visible one.)
void select_the_rest(GtkFileChooser* chooser, const std::vector<std::string>& wanted) {
    const std::set<std::string> keep(wanted.begin(), wanted.end());
    gtk_file_chooser_select_all(chooser);
    for (const auto& path : selected(chooser))
        if (!keep.count(path)) select_path(chooser, path, false);
}

void respond(Answering* a, gint response) {
    expect_main_thread(__func__);
    // Hidden first, as a click on the button would; the dialog then answers once.
    gtk_native_dialog_hide(a->dialog);
    g_signal_emit_by_name(a->dialog, "response", response);
    g_object_unref(a->dialog);
    delete a;
}

// The folder fills in as it loads, so a multiple choice is made again on every poll until it
// comes out the same three times running.
gboolean poll(gpointer data) {
    expect_main_thread(__func__);
    auto* a = static_cast<Answering*>(data);
    auto* chooser = GTK_FILE_CHOOSER(a->dialog);
    const bool timed_out = ++a->polls >= kMaxPolls;
    auto now = selected(chooser);
    if (!now.count(a->wanted.front()) && !timed_out) return G_SOURCE_CONTINUE;
    if (a->wanted.size() > 1 && gtk_file_chooser_get_select_multiple(chooser)) {
        select_the_rest(chooser, a->wanted);
        now = selected(chooser);
        a->stable = now == a->last ? a->stable + 1 : 0;
        a->last = std::move(now);
        if (a->stable < 2 && !timed_out) return G_SOURCE_CONTINUE;
    }
    if (timed_out)
        tovrana::log::warn("tovrana_shell", "test file chooser: the selection did not settle");
    respond(a, GTK_RESPONSE_ACCEPT);
    return G_SOURCE_REMOVE;
}

}  // namespace

void answer_chooser_for_test(GtkNativeDialog* dialog, const ChooserAnswer& answer) {
    expect_main_thread(__func__);
    auto* a = new Answering{GTK_NATIVE_DIALOG(g_object_ref(dialog)), {}, 0, {}, 0};
    for (const auto& path : answer.paths) a->wanted.push_back(absolute(path));
    if (answer.cancel || a->wanted.empty()) {
        g_idle_add(
            [](gpointer data) -> gboolean {
                respond(static_cast<Answering*>(data), GTK_RESPONSE_CANCEL);
                return G_SOURCE_REMOVE;
            },
            a);
        return;
    }
    // Selecting a file opens its folder first, as a user's first click would have to.
    select_path(GTK_FILE_CHOOSER(dialog), a->wanted.front(), true);
    g_timeout_add(kPollMs, poll, a);
}

}  // namespace shell
#endif
