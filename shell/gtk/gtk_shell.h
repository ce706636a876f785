// Internal glue between the GTK parts of the shell.
#pragma once

#include "shell/app.h"
#include "shell/asset.h"

#include <memory>
#include <string>
#include <string_view>

namespace shell {

const AppHandle& gtk_app_handle();
std::shared_ptr<const AppHandle> gtk_app_handle_ptr();
const Builder& gtk_builder();

tovrana::Result<void> gtk_emit_to_pages(std::string_view name, const std::string& payload);
tovrana::Result<void> gtk_eval_in_window(std::string_view label, const std::string& script);
int gtk_exit_code();
void gtk_set_asset_scope(AssetScope scope);

}  // namespace shell
