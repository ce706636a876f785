// The page's reading-library commands: the current reading user, import, list, asset URL,
// delete, reading position and the raw bytes of a document.
#pragma once

#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"

namespace tovrana::reading {

shell::Answer reading_set_user(const tovrana::lib::Args& args);

shell::asio::awaitable<shell::Answer> reading_import_file(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> reading_list_books(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> reading_get_asset_url(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> reading_delete_book(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> reading_save_position(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> reading_read_file(tovrana::lib::Args args);

}  // namespace tovrana::reading
