// Child programs through posix_spawn: the standard streams on /dev/null or on pipes of our
// own, every other descriptor closed in the child, signals reset to their defaults.
#include "support/process.h"

#include "support/fs.h"
#include "support/io_error.h"
#include "support/json.h"
#include "support/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

extern char** environ;

namespace tovrana {

namespace {

using Fd = UniqueFd;

struct Pipe {
    Fd read, write;
};

Result<void> make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(io_error_text(errno));
    p.read.fd = fds[0];
    p.write.fd = fds[1];
    return {};
}

Result<void> set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return make_error(io_error_text(errno));
    return {};
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// The child's environment: ours with the extra entries replacing variables of the same name.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || x.starts_with(name);
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// A write into a pipe whose reader has gone must give EPIPE, not end this process: SIGPIPE is
// blocked for this thread while writing, and one raised by our write is consumed.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    const ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = saved;
    return n;
}

using Clock = std::chrono::steady_clock;

ExitStatus exit_status_of(int raw) {
    if (WIFEXITED(raw)) return ExitStatus{true, WEXITSTATUS(raw)};
    return ExitStatus{false, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

// A descriptor that becomes readable when the child ends; none where the kernel lacks them,
// and the loop below then looks at the child between short polls instead.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// One child from its start to its end: feeds standard input, drains both outputs, reaps the
// child, and kills it at the deadline.
class Exchange {
  public:
    Exchange(pid_t pid, Clock::time_point deadline) : pid_(pid), deadline_(deadline) {
        pidfd_.fd = open_pidfd(pid);
    }

    Result<void> run(Fd& in, Fd& out, Fd& err, std::string_view input, ProcessOutput& result) {
        std::size_t written = 0;
        if (in.fd >= 0 && input.empty()) in.reset();
        char buffer[65536];
        while (in.fd >= 0 || out.fd >= 0 || err.fd >= 0 || !reaped_) {
            const auto left = deadline_ - Clock::now();
            if (left <= Clock::duration::zero()) {
                // A child that is done may leave a descendant holding the pipes; only a
                // child still running is killed.
                if (!reaped_) {
                    ::kill(pid_, SIGKILL);
                    result.timed_out = true;
                }
                break;
            }
            pollfd fds[4];
            nfds_t count = 0;
            if (in.fd >= 0) fds[count++] = {in.fd, POLLOUT, 0};
            if (out.fd >= 0) fds[count++] = {out.fd, POLLIN, 0};
            if (err.fd >= 0) fds[count++] = {err.fd, POLLIN, 0};
            if (!reaped_ && pidfd_.fd >= 0) fds[count++] = {pidfd_.fd, POLLIN, 0};
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
            if (!reaped_ && pidfd_.fd < 0) wait = std::min(wait, std::chrono::milliseconds(20));
            if (::poll(fds, count, static_cast<int>(wait.count())) < 0) {
                if (errno == EINTR) continue;
                return make_error(io_error_text(errno));
            }
            if (!reaped_ && (pidfd_.fd < 0 || (count > 0 && fds[count - 1].revents != 0)))
                TRY_VOID(try_reap(WNOHANG));
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0 || fds[i].fd == pidfd_.fd) continue;
                if (fds[i].fd == in.fd) {
                    const ssize_t n = write_without_sigpipe(in.fd, input.data() + written,
                                                            input.size() - written);
                    if (n > 0) written += static_cast<std::size_t>(n);
                    if (n < 0 && errno != EAGAIN && errno != EINTR) {
                        result.stdin_error = io_error_text(errno);
                        in.reset();
                    } else if (written == input.size()) {
                        in.reset();
                    }
                    continue;
                }
                Fd& source = fds[i].fd == out.fd ? out : err;
                std::string& sink = fds[i].fd == out.fd ? result.stdout_bytes : result.stderr_bytes;
                const ssize_t n = ::read(source.fd, buffer, sizeof buffer);
                if (n > 0) {
                    sink.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    source.reset();
                }
            }
        }
        return {};
    }

    // Waits for the child unless it is reaped already; the child is always reaped, even when
    // talking to it failed.
    Result<ExitStatus> finish() {
        if (!reaped_) TRY_VOID(try_reap(0));
        return status_;
    }

    // Never once reaped: the number may already name another process.
    void kill() {
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

  private:
    Result<void> try_reap(int flags) {
        int raw = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &raw, flags);
            if (r == 0) return {};  // still running
            if (r > 0) break;
            if (errno != EINTR) {
                reaped_ = true;  // nothing left to wait for
                return make_error(io_error_text(errno));
            }
        }
        reaped_ = true;
        status_ = exit_status_of(raw);
        return {};
    }

    pid_t pid_;
    Clock::time_point deadline_;
    Fd pidfd_;
    bool reaped_ = false;
    ExitStatus status_;
};

}  // namespace

Result<ProcessOutput> run_process(const ProcessSpec& options, ProcessFailure* failed_at) {
    ProcessFailure unused;
    ProcessFailure& stage = failed_at ? *failed_at : unused;
    stage = ProcessFailure::start;
    if (options.argv.empty() || options.argv[0].empty()) return make_error(io_error_text(ENOENT));

    Pipe in, out, err;
    if (options.stdin_data) TRY_VOID(make_pipe(in));
    if (options.capture_stdout) TRY_VOID(make_pipe(out));
    if (options.capture_stderr) TRY_VOID(make_pipe(err));

    FileActions fa;
    auto* a = &fa.actions;
    if (options.stdin_data)
        posix_spawn_file_actions_adddup2(a, in.read.fd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.capture_stdout)
        posix_spawn_file_actions_adddup2(a, out.write.fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(a, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (options.capture_stderr)
        posix_spawn_file_actions_adddup2(a, err.write.fd, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(a, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors that other code opened without close-on-exec must not reach the child.
    posix_spawn_file_actions_addclosefrom_np(a, 3);
    if (options.working_dir) posix_spawn_file_actions_addchdir_np(a, options.working_dir->c_str());

    SpawnAttr attr;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr.attr, &none);
    posix_spawnattr_setsigdefault(&attr.attr, &all);
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = options.argv;
    std::vector<char*> argv = pointers(args);
    std::vector<std::string> env;
    std::vector<char*> envp;
    if (!options.extra_env.empty()) {
        env = child_environment(options.extra_env);
        envp = pointers(env);
    }

    const auto deadline = Clock::now() + options.time_limit;
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], a, &attr.attr, argv.data(),
                                  envp.empty() ? environ : envp.data());
    if (rc != 0) return make_error(io_error_text(rc));
    stage = ProcessFailure::wait;

    // Our copies of the child's ends, so that end of file arrives when the child is done.
    in.read.reset();
    out.write.reset();
    err.write.reset();

    ProcessOutput result;
    Exchange exchange(pid, deadline);
    Result<void> exchanged;
    for (Fd* fd : {&in.write, &out.read, &err.read}) {
        if (fd->fd < 0) continue;
        if (auto r = set_nonblocking(fd->fd); !r) exchanged = std::move(r);
    }
    if (exchanged)
        exchanged = exchange.run(in.write, out.read, err.read,
                                 options.stdin_data ? *options.stdin_data : "", result);
    in.write.reset();
    out.read.reset();
    err.read.reset();
    if (!exchanged) {
        exchange.kill();  // nobody listens to it any more
        static_cast<void>(exchange.finish());
        return std::move(exchanged).take_error();
    }
    result.status = TRY(exchange.finish());
    return result;
}

std::string timed_out_text(std::string_view what, std::chrono::milliseconds limit) {
    return fmt::format("{} did not finish within {} seconds", what,
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::string describe(const ExitStatus& status) {
    return status.exited ? fmt::format("exit status: {}", status.code)
                         : fmt::format("signal: {}", status.code);
}

std::string describe_command(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& arg : argv) {
        if (!out.empty()) out += ' ';
        json::append_string(out, lossy_utf8(arg));
    }
    return out;
}

}  // namespace tovrana
