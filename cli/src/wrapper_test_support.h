// Test helpers for quellstow-run: start the built binary with chosen arguments, input and
// settings folder, and stand in for the desktop program with a scripted loopback server.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

extern char** environ;

namespace wrapper_test {

// A test writes to pipes whose reader may be gone.
inline const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);

inline bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// One request as the scripted server received it.
struct Request {
  std::string head;  // request line and headers, without the blank line
  std::string body;
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
      auto end = head.find("\r\n", at);
      out.push_back(head.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) return out;
      at = end + 2;
    }
  }
  std::string header(std::string_view name) const {
    for (const auto& line : lines()) {
      auto colon = line.find(':');
      if (colon != std::string::npos && ieq(line.substr(0, colon), name)) {
        auto v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
    }
    return {};
  }
};

struct Reply {
  std::string bytes;
  bool keep_open = false;  // leave the connection open after the reply
  bool no_reply = false;   // close without a word
};

// Accepts connections on 127.0.0.1 at an ephemeral port; reads each request (head and
// Content-Length body) and answers it with what `respond` makes of it.
struct ScriptedServer {
  std::function<Reply(const Request&)> respond;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::mutex mutex;
  std::vector<Request> requests;
  int connections = 0;
  std::vector<int> open_fds;
  // With a pace, the body is read a piece at a time with this pause after each, as a busy
  // program takes it, through a small receive buffer.
  std::chrono::milliseconds body_pace{0};
  // Set before the first request: the body is never read, the connection kept open, nothing
  // answered (a program stopped while a body came).
  std::atomic<bool> body_unread{false};

  explicit ScriptedServer(std::function<Reply(const Request&)> r,
                          std::chrono::milliseconds pace = std::chrono::milliseconds(0))
      : respond(std::move(r)), body_pace(pace) {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (pace.count() > 0) {
      int size = 64 << 10;
      ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 16) != 0)
      ADD_FAILURE() << "can't listen";
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~ScriptedServer() { stop(); }

  void stop() {
    if (!thread.joinable()) return;
    stopping = true;
    thread.join();
    // Connections the kernel completed but nobody took count too.
    ::fcntl(listen_fd, F_SETFL, O_NONBLOCK);
    for (int fd; (fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ++connections;
      ::close(fd);
    }
    ::close(listen_fd);
    for (int fd : open_fds) ::close(fd);
  }

  int connection_count() {
    stop();
    return connections;
  }

  std::vector<Request> taken() {
    stop();
    return requests;
  }

 private:
  void serve() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      ++connections;
      handle(fd);
    }
  }

  static bool read_some(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  void handle(int fd) {
    std::string raw;
    std::size_t end;
    while ((end = raw.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(fd, raw)) {
        ::close(fd);
        return;
      }
    }
    Request req{raw.substr(0, end), raw.substr(end + 4)};
    if (body_unread) {
      requests.push_back(req);
      open_fds.push_back(fd);
      return;
    }
    auto length = static_cast<std::size_t>(std::strtoull(req.header("Content-Length").c_str(), nullptr, 10));
    while (req.body.size() < length && read_some(fd, req.body)) {
      if (body_pace.count() > 0) std::this_thread::sleep_for(body_pace);
    }
    requests.push_back(req);
    Reply reply = respond(req);
    if (!reply.no_reply) {
      std::string_view out = reply.bytes;
      while (!out.empty()) {
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    if (reply.keep_open) {
      open_fds.push_back(fd);
    } else {
      ::close(fd);
    }
  }
};

// A settings folder for XDG_CONFIG_HOME, removed at the end.
struct ConfigHome {
  TempDir temp{"qs-run"};
  std::filesystem::path dir = temp.path;
  void write_config(const std::string& text) const {
    std::filesystem::create_directories(dir / "com.quellstow.app");
    std::ofstream(dir / "com.quellstow.app" / "config.json", std::ios::binary) << text;
  }
  void write_settings(std::uint16_t port, const std::string& token) const {
    write_config("{\n  \"token\": \"" + token + "\",\n  \"port\": " + std::to_string(port) + "\n}\n");
  }
};

struct Outcome {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// A running quellstow-run with pipes on its three standard streams.
struct Wrapper {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string out_text, err_text;

  struct Options {
    std::string config_home;  // XDG_CONFIG_HOME; empty: unset, and HOME points nowhere useful
    std::string cwd;
    bool own_group = false;
    // Started through this program, which then execs quellstow-run (to hand it dispositions).
    std::vector<std::string> launcher;
  };

  Wrapper(const std::vector<std::string>& args, const Options& opt) {
    int pin[2], pout[2], perr[2];
    if (::pipe2(pin, O_CLOEXEC) || ::pipe2(pout, O_CLOEXEC) || ::pipe2(perr, O_CLOEXEC)) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (opt.own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("HOME=")) continue;
      env.emplace_back(v);
    }
    if (!opt.config_home.empty()) env.push_back("XDG_CONFIG_HOME=" + opt.config_home);
    env.push_back("HOME=/nonexistent-quellstow-home");
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all_args = opt.launcher;
    all_args.push_back(QS_RUN_BINARY);
    all_args.insert(all_args.end(), args.begin(), args.end());
    for (auto& a : all_args) argv.push_back(a.data());
    argv.push_back(nullptr);

    if (int e = ::posix_spawn(&pid, all_args[0].c_str(), &fa, &attr, argv.data(), envp.data()))
      ADD_FAILURE() << "spawn: " << std::strerror(e);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(pin[0]);
    ::close(pout[1]);
    ::close(perr[1]);
    in = pin[1];
    out = pout[0];
    err = perr[0];
  }

  // Reads standard output until it holds `text` (or ends).
  bool wait_for_output(std::string_view text) {
    char buf[4096];
    while (out_text.find(text) == std::string::npos) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      out_text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Writes `input` to standard input and closes it.
  void send_input(std::string_view input) {
    while (!input.empty()) {
      ssize_t n = ::write(in, input.data(), input.size());
      if (n <= 0) break;
      input.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in);
    in = -1;
  }

  // Writes `input` to standard input (unless already sent), closes it, reads both outputs to
  // their end and waits.
  Outcome finish(std::string_view input = {}) {
    std::thread writer([fd = in, data = std::string(input)] {
      if (fd < 0) return;
      std::string_view rest = data;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* into[2] = {&out_text, &err_text};
    int open = 2;
    while (open > 0) {
      ::poll(fds, 2, -1);
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        char buf[65536];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          into[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = out_text;
    o.err = err_text;
    return o;
  }
};

inline Wrapper::Options in_home(const ConfigHome& home) {
  Wrapper::Options o;
  o.config_home = home.dir.string();
  return o;
}

inline Reply kept_open(std::string bytes) {
  Reply r;
  r.bytes = std::move(bytes);
  r.keep_open = true;
  return r;
}

inline Reply no_reply() {
  Reply r;
  r.no_reply = true;
  return r;
}

inline Outcome run_wrapper(const std::vector<std::string>& args, const Wrapper::Options& opt,
                           std::string_view input = {}) {
  Wrapper w(args, opt);
  return w.finish(input);
}

// Another local user, as the kernel knows one: a user and group id of their own.
struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// An id that no account or group of the machine has, from the range Debian never hands out
// (65000 to 65533, below nobody): the tests run as root, which may take any id, so nothing is
// made on the machine and nothing is left behind, and tests at once may share it (each
// listens on a port of its own).
inline std::optional<OtherUser> other_user() {
  for (uid_t id = 65533; id >= 65000; --id)
    if (!::getpwuid(id) && !::getgrgid(static_cast<gid_t>(id)))
      return OtherUser{id, static_cast<gid_t>(id)};
  return std::nullopt;
}

// In a child process: becomes `user`, with no supplementary group of the parent's left.
inline bool become(const OtherUser& user) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

// A listener of another user on `address` (127.0.0.1, 0.0.0.0 or a dual-stack [::]) that
// takes every connection and reports the bytes each one brought, as the hostile user would.
struct OthersListener {
  pid_t pid = -1;
  std::uint16_t port = 0;
  int bytes = -1;  // what the child reports, in frames

  OthersListener(const OtherUser& user, const std::string& address) {
    int port_pipe[2], bytes_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(bytes_pipe) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      if (!become(user)) ::_exit(1);
      const bool v6 = address == "::";
      int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      sockaddr_storage at{};
      socklen_t len;
      if (v6) {
        int no = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        auto* a = reinterpret_cast<sockaddr_in6*>(&at);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&at);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
      std::uint16_t p = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
      if (::write(port_pipe[1], &p, sizeof p) != sizeof p) ::_exit(1);
      // Each connection's bytes as they come, a frame a read (its size, then the bytes), and a
      // frame of size 0 at its end; nothing is allocated here (a fork of a threaded program).
      auto put = [&](const void* data, std::size_t n) {
        if (::write(bytes_pipe[1], data, n) != static_cast<ssize_t>(n)) ::_exit(1);
      };
      for (;;) {
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) continue;
        char buf[65536];
        // Until the client closes, or two seconds pass without a byte.
        for (pollfd pf{conn, POLLIN, 0}; ::poll(&pf, 1, 2000) > 0;) {
          ssize_t n = ::read(conn, buf, sizeof buf);
          if (n <= 0) break;
          std::uint64_t size = static_cast<std::uint64_t>(n);
          put(&size, sizeof size);
          put(buf, static_cast<std::size_t>(n));
        }
        ::close(conn);
        std::uint64_t end = 0;
        put(&end, sizeof end);
      }
    }
    ::close(port_pipe[1]);
    ::close(bytes_pipe[1]);
    if (::read(port_pipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) port = 0;
    ::close(port_pipe[0]);
    bytes = bytes_pipe[0];
  }
  // What the next connection brought (none when the listener ended first).
  std::optional<std::string> next_connection() {
    std::string got;
    for (;;) {
      std::uint64_t size = 0;
      if (!read_all(&size, sizeof size)) return std::nullopt;
      if (size == 0) return got;
      std::string part(size, '\0');
      if (!read_all(part.data(), part.size())) return std::nullopt;
      got += part;
    }
  }
  bool read_all(void* into, std::size_t n) {
    auto* at = static_cast<char*>(into);
    while (n > 0) {
      ssize_t got = ::read(bytes, at, n);
      if (got <= 0) return false;
      at += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  ~OthersListener() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (bytes >= 0) ::close(bytes);
  }
};

}  // namespace wrapper_test
