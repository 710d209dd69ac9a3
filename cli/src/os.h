// Every call quellstow-run makes into the operating system: loopback sockets, random bytes
// (from common/random), standard streams and the child process of run mode. Files and the
// wall clock come from the common library (common/files, common/clock).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

using Clock = std::chrono::steady_clock;

// A connected TCP socket; closed when it goes out of scope.
struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Socket& operator=(Socket&&) = delete;
  ~Socket();
};

// Ignores SIGPIPE for the whole process, so a closed socket or standard output only makes the
// write fail.
void ignore_sigpipe();

// Connects to 127.0.0.1:<port>. An attempt that has neither succeeded nor failed within
// `timeout` counts as failed. The connection is refused too when the listening end is not
// owned by this user: another local user could have taken the port, and it must never see a
// token or a permission request.
std::optional<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// Writes every byte of `data`; false on an error, or when `deadline` has passed and then the
// peer takes no byte for `stall`. With `more` the bytes may wait for the next send to go out
// with it (a request's head before its body).
bool send_all(const Socket& s, std::string_view data, Clock::time_point deadline, bool more = false,
              Clock::duration stall = {});

// Appends what arrives to `out` until the peer closes, an error, `deadline` (past which, without
// `abandoned`, the wait goes on while the peer is still taking what was sent, until it takes no
// byte for `stall`), `done(out)` says there is enough, or `abandoned()` (asked at least every
// 250 ms while waiting) says nobody wants the answer any more; false in that last case.
bool receive(const Socket& s, std::string& out, Clock::time_point deadline,
             const std::function<bool(std::string_view)>& done,
             const std::function<bool()>& abandoned = {}, Clock::duration stall = {});

// Who waits for what this process prints: the parent it started with.
struct Waiter {
  int parent = 0;
};
Waiter note_waiter();
// True once nobody can take this process's answer any more: its parent ended (the process was
// handed to another parent), or the reader of standard output went away (a pipe or socket
// whose other end closed, a terminal that hung up). A file or a missing standard output never
// counts as gone.
bool waiter_gone(const Waiter& waiter);

// `n` bytes from the kernel's random source (getrandom); ends the process when it can't.
std::string random_bytes(std::size_t n);

// All of standard input. No standard input at all reads as empty; any other error fails, and
// so does more than `limit` bytes, or an input that hasn't ended by `deadline` and then brings
// no byte for `stall`.
std::optional<std::string> read_stdin(std::size_t limit = SIZE_MAX,
                                      Clock::time_point deadline = Clock::time_point::max(),
                                      Clock::duration stall = {});
// Writes everything to standard output (errors ignored).
void write_stdout(std::string_view data);
void write_stderr(std::string_view data);

// $XDG_CONFIG_HOME/com.quellstow.app/config.json when XDG_CONFIG_HOME is an absolute path,
// else $HOME/.config/com.quellstow.app/config.json; nothing when neither names a folder.
std::optional<std::string> config_path();
// <folder>/config.json when `folder` is an absolute path, else nothing.
std::optional<std::string> config_path_in(std::string_view folder);

// One process: its id, its parent's, its start stamp (/proc/<pid>/stat's starttime) and name.
struct ProcessStamp {
  int pid = 0;
  int parent = 0;
  std::uint64_t started = 0;
  std::string name;
};
// This process's parent and that one's ancestors, the parent first, at most `limit` of them
// (common/proc_text's walk_ancestors); empty when /proc can't be read.
std::vector<ProcessStamp> parent_chain(std::size_t limit);

// The current folder as bytes; empty when it can't be read.
std::string current_dir();
int process_id();

// How the command of run mode ended: its exit status, or 128 + the signal that killed it.
struct Finished {
  int exit_code = 0;
};
// Runs argv[0] (looked up in PATH) with the arguments as given, inheriting the standard
// streams, environment and folder. While it runs SIGINT and SIGQUIT are ignored here (the
// command gets them from the terminal itself) and SIGHUP and SIGTERM are passed on to it.
// Fails with the system's error text when it can't start.
std::expected<Finished, std::string> run_command(const std::vector<std::string>& argv);

[[noreturn]] void exit_process(int code);

}  // namespace os
