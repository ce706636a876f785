// Saving and loading the speaking-practice text of one user.
#include "src/speak_storage/speak_storage.h"

#include "support/fs.h"
#include "support/ids.h"
#include "support/io_error.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tovrana::speak_storage {

namespace stdfs = std::filesystem;
using shell::Answer;

namespace {

constexpr const char* kSharedBase = "/tmp";
constexpr const char* kFolder = ".tovrana";
constexpr const char* kNothingStored = "[]";

struct StoreDir {
    stdfs::path path;
    bool shared = false;  // under the world-writable temporary folder, not the user's home
};

StoreDir store_dir(const shell::PathEnv& env) {
    const std::string home = env.getenv ? env.getenv("HOME") : std::string();
    const bool set = env.is_set ? env.is_set("HOME") : !home.empty();
    if (!set || !is_valid_utf8(home)) return {stdfs::path(kSharedBase) / kFolder, true};
    // An empty HOME joins to the relative folder, in the current directory.
    return {stdfs::path(home) / kFolder, false};
}

Result<void> make_store_dir(const StoreDir& dir) {
    if (!dir.shared) return create_dir_all(dir.path);
    if (::mkdir(dir.path.c_str(), 0700) != 0 && errno != EEXIST)
        return make_error(io_error_text(errno));
    return check_private_dir(dir.path);
}

}  // namespace

stdfs::path speak_storage_dir(const shell::PathEnv& env) {
    return store_dir(env).path;
}

stdfs::path speak_file_path(const shell::PathEnv& env, std::string_view uid) {
    return speak_storage_dir(env) / fmt::format("speak_{}.json", sanitize_id(uid));
}

Result<void> check_private_dir(const stdfs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return make_error(io_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return make_error(fmt::format("{} is not a folder", dir.string()));
    if (st.st_uid != ::geteuid())
        return make_error(fmt::format("{} belongs to another user", dir.string()));
    if ((st.st_mode & 077) != 0)
        return make_error(fmt::format("{} is open to other users", dir.string()));
    return {};
}

Answer speak_save(const lib::Args& args) {
    auto uid = args.text("uid");
    if (!uid) return Answer::error(uid.error());
    auto data = args.text("jsonData");
    if (!data) return Answer::error(data.error());
    if (uid->empty()) return Answer::error("uid required");

    const shell::PathEnv& env = args.app().path_env;
    if (auto made = make_store_dir(store_dir(env)); !made)
        return Answer::error(fmt::format("mkdir: {}", made.error()));
    // Written beside the target and renamed over it: a failed save keeps the previous text.
    if (auto written = write_file_atomic(speak_file_path(env, *uid), *data, 0600); !written)
        return Answer::error(fmt::format("write: {}", written.error()));
    log::debug(kTarget, "[SpeakStorage] saved {} bytes for uid {}", data->size(), *uid);
    return Answer::null();
}

Answer speak_load(const lib::Args& args) {
    auto uid = args.text("uid");
    if (!uid) return Answer::error(uid.error());
    if (uid->empty()) return Answer::json_text(json::string(kNothingStored));

    const shell::PathEnv& env = args.app().path_env;
    const StoreDir dir = store_dir(env);
    struct stat st {};
    if (dir.shared && ::stat(dir.path.c_str(), &st) == 0) {
        if (auto private_dir = check_private_dir(dir.path); !private_dir)
            return Answer::error(fmt::format("read: {}", private_dir.error()));
    }
    const stdfs::path file = speak_file_path(env, *uid);
    // Only a file that is not there means "nothing stored"; any other failure is reported, so
    // that the page never takes unreadable data for an empty history and saves over it.
    if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return Answer::json_text(json::string(kNothingStored));
    auto text = read_text_file(file);
    if (!text) return Answer::error(fmt::format("read: {}", text.error()));
    log::debug(kTarget, "[SpeakStorage] loaded {} bytes for uid {}", text->size(), *uid);
    return Answer::json_text(json::string(*text));
}

}  // namespace tovrana::speak_storage
