#include "bridge/claude_process.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "bridge/hooks.h"
#include "bridge/sessions.h"
#include "bridge/lookups.h"
#include "common/hex.h"
#include "common/proc_text.h"
#include "state/state.h"

namespace {

// The shells Claude Code runs hook commands and Bash commands with, by process or program name.
bool is_shell(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kShells = {"sh", "dash", "bash", "zsh",
                                                              "ksh", "mksh", "ash", "fish"};
  return std::find(kShells.begin(), kShells.end(), name) != kShells.end();
}

std::string_view program_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One word or operator of a shell script, as the shell splits it before expanding anything.
struct ShellToken {
  enum class Kind { Word, Control, Redirect };
  Kind kind = Kind::Word;
  std::string text;      // a word with its quotes and escapes undone; an operator as written
  bool quoted = false;   // some of the word was quoted or escaped (so it is no reserved word)
  bool literal = true;   // nothing in the word expands: its text is what the command gets
};

bool starts_operator(char c) { return std::string_view(";&|<>()").find(c) != std::string_view::npos; }

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// What a `$` at s[i] is, outside single quotes: 'x' for a parameter the shell expands, '?' for
// a form the reader doesn't follow (${…}, $(…), and $'…', $"…" outside double quotes), '$' for
// a plain dollar sign.
char dollar_kind(std::string_view s, std::size_t i, bool in_double_quotes) {
  if (i + 1 >= s.size()) return '$';
  char next = s[i + 1];
  if (next == '{' || next == '(') return '?';
  if (next == '\'' || next == '"') return in_double_quotes ? '$' : '?';
  if (is_name_start(next) || (next >= '0' && next <= '9') ||
      std::string_view("@*#?$!-").find(next) != std::string_view::npos)
    return 'x';
  return '$';
}

// Splits a script into words and operators as the shell does. None for a script the reader
// can't follow: an unclosed quote, a here-document, a command or process substitution.
std::optional<std::vector<ShellToken>> read_shell_tokens(std::string_view s) {
  using Kind = ShellToken::Kind;
  static constexpr std::array<std::string_view, 10> kRedirects = {
      "&>>", "<<<", "&>", ">>", ">|", "<&", ">&", "<>", "<", ">"};
  static constexpr std::array<std::string_view, 11> kControls = {
      ";;&", ";;", ";&", "&&", "||", "|&", "&", "|", ";", "(", ")"};
  std::vector<ShellToken> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < n && s[i + 1] == '\n') {  // a line continued
      i += 2;
      continue;
    }
    if (c == '\n') {
      out.push_back({Kind::Control, "\n"});
      ++i;
      continue;
    }
    if (c == '#') {  // a comment, to the end of its line
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (starts_operator(c)) {
      std::string_view rest = s.substr(i);
      if (rest.starts_with("<<") && !rest.starts_with("<<<")) return std::nullopt;
      if (rest.starts_with("<(") || rest.starts_with(">(")) return std::nullopt;
      auto take = [&](auto& table, Kind kind) {
        for (std::string_view op : table) {
          if (!rest.starts_with(op)) continue;
          out.push_back({kind, std::string(op)});
          i += op.size();
          return true;
        }
        return false;
      };
      if (!take(kRedirects, Kind::Redirect) && !take(kControls, Kind::Control)) return std::nullopt;
      continue;
    }
    ShellToken word;
    // Takes s[i] as it stands (outside single quotes, no escape before it); false for a form the
    // reader doesn't follow (a command substitution, ${…}).
    auto take_unquoted = [&](bool in_double_quotes) {
      if (s[i] == '`') return false;
      if (s[i] == '$') {
        char kind = dollar_kind(s, i, in_double_quotes);
        if (kind == '?') return false;
        if (kind == 'x') word.literal = false;
      }
      word.text += s[i];
      return true;
    };
    while (i < n) {
      c = s[i];
      if (c == ' ' || c == '\t' || c == '\n' || starts_operator(c)) break;
      if (c == '\'') {
        auto end = s.find('\'', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        word.text.append(s.substr(i + 1, end - i - 1));
        word.quoted = true;
        i = end + 1;
      } else if (c == '"') {
        word.quoted = true;
        for (++i;; ++i) {
          if (i >= n) return std::nullopt;
          c = s[i];
          if (c == '"') break;
          if (c == '\\' && i + 1 < n && std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
            if (s[++i] != '\n') word.text += s[i];
            continue;
          }
          if (!take_unquoted(true)) return std::nullopt;
        }
        ++i;
      } else if (c == '\\') {
        word.quoted = true;
        if (i + 1 >= n) word.text += c;  // a backslash at the very end stays
        else if (s[i + 1] != '\n') word.text += s[i + 1];
        i = std::min(i + 2, n);
      } else {
        if (!take_unquoted(false)) return std::nullopt;
        ++i;
      }
    }
    // A file descriptor's number before a redirection (2>/dev/null) belongs to the redirection.
    bool descriptor = !word.quoted && !word.text.empty() && i < n && (s[i] == '<' || s[i] == '>') &&
                      std::all_of(word.text.begin(), word.text.end(),
                                  [](char d) { return d >= '0' && d <= '9'; });
    if (!descriptor) out.push_back(std::move(word));
  }
  return out;
}

// The place after the redirection at tokens[i]: its operator and its target word.
std::size_t after_redirection(const std::vector<ShellToken>& tokens, std::size_t i) {
  ++i;
  if (i < tokens.size() && tokens[i].kind == ShellToken::Kind::Word) ++i;
  return i;
}

// Words that leave the next word in a command's first place.
bool keeps_command_start(const ShellToken& word) {
  static constexpr std::array<std::string_view, 10> kReserved = {
      "{", "}", "!", "if", "then", "else", "elif", "do", "while", "until"};
  if (!word.quoted &&
      std::find(kReserved.begin(), kReserved.end(), word.text) != kReserved.end())
    return true;
  // An assignment before the command: NAME=value
  auto eq = word.text.find('=');
  if (eq == std::string::npos || eq == 0 || !is_name_start(word.text[0])) return false;
  return std::all_of(word.text.begin(), word.text.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char c) { return is_name_start(c) || (c >= '0' && c <= '9'); });
}

// The script a shell was started with by -c: the first argument after its options, when they
// hold c. None for a shell that runs a file or reads its input.
std::optional<std::string_view> shell_script(const std::vector<std::string>& args) {
  bool command = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--" || a == "-") {
      if (command && i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (a.starts_with("--")) continue;  // --login, --norc
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
      if (a[0] == '-' && a.find('c') != std::string_view::npos) command = true;
      if (a.back() == 'o' || a.back() == 'O') ++i;  // -o pipefail: the option's name follows
      continue;
    }
    if (command) return a;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TracedHook> trace_hook(const std::vector<platform::ProcessStat>& ancestors) {
  if (ancestors.empty()) return std::nullopt;
  const auto& client = ancestors.front();
  if (client.name != "curl" && client.name != "quellstow-run") return std::nullopt;
  std::uint64_t started = client.started;
  std::size_t i = 1;
  for (; i < ancestors.size() && is_shell(ancestors[i].name); ++i) started = ancestors[i].started;
  if (i >= ancestors.size()) return std::nullopt;
  return TracedHook{ancestors[i], started};
}

std::vector<platform::ProcessStat> parse_handed_processes(std::string_view text) {
  std::vector<platform::ProcessStat> out;
  for (std::string_view field : split_fields(text)) {
    auto first = field.find(':');
    auto second = first == std::string_view::npos ? first : field.find(':', first + 1);
    platform::ProcessStat p;
    if (second == std::string_view::npos || out.size() >= kMaxAncestors ||
        !parse_whole_number(field.substr(0, first), p.pid) || p.pid <= 1 ||
        !parse_whole_number(field.substr(first + 1, second - first - 1), p.started))
      return {};
    std::string_view name = field.substr(second + 1);
    if (name.size() % 2) return {};
    for (std::size_t i = 0; i < name.size(); i += 2) {
      int high = hex_digit_value(name[i]), low = hex_digit_value(name[i + 1]);
      if (high < 0 || low < 0) return {};
      p.name.push_back(static_cast<char>(high * 16 + low));
    }
    out.push_back(std::move(p));
  }
  return out;
}

TracedClient trace_handed_processes(const std::vector<platform::ProcessStat>& handed) {
  TracedClient out;
  std::uint64_t hook_started = 0;
  for (const auto& named : handed) {
    auto now = platform::read_own_process(named.pid, named.started);
    if (!now) {
      // The line's shell ends with it; any other process must still be there.
      if (!out.hook && is_shell(named.name)) {
        hook_started = named.started;
        continue;
      }
      break;
    }
    if (!out.ancestors.empty() && out.ancestors.back().parent != now->pid) break;
    out.ancestors.push_back(*now);
    if (out.hook) continue;
    if (is_shell(now->name)) hook_started = now->started;
    else out.hook = TracedHook{*now, hook_started ? hook_started : now->started};
  }
  return out;
}

TracedClient trace_hook_client(SharedState& shared, const std::string& session_id,
                               const HookClient& client) {
  TracedClient out;
  // The line handed over the processes above it: the client itself may have ended already.
  if (!client.handed.empty()) return trace_handed_processes(client.handed);
  if (!client.port) return out;
  out.ancestors = trace_client(shared, session_id, *client.port);
  out.hook = trace_hook(out.ancestors);
  return out;
}

std::vector<std::string> eval_commands(std::string_view script) {
  using Kind = ShellToken::Kind;
  auto tokens = read_shell_tokens(script);
  if (!tokens) return {};
  std::vector<std::string> found;
  bool command_start = true;
  for (std::size_t i = 0; i < tokens->size();) {
    const ShellToken& token = (*tokens)[i];
    if (token.kind == Kind::Control) {
      command_start = true;
      ++i;
      continue;
    }
    if (token.kind == Kind::Redirect) {
      i = after_redirection(*tokens, i);
      continue;
    }
    ++i;
    if (!command_start) continue;
    if (keeps_command_start(token)) continue;
    command_start = false;
    if (!token.literal || token.text != "eval") continue;
    // eval's arguments, to the end of its command, joined as eval joins them.
    std::string command;
    bool literal = true, any = false;
    while (i < tokens->size() && (*tokens)[i].kind != Kind::Control) {
      const ShellToken& arg = (*tokens)[i];
      if (arg.kind == Kind::Redirect) {
        i = after_redirection(*tokens, i);
        continue;
      }
      if (any) command += ' ';
      command += arg.text;
      literal = literal && arg.literal;
      any = true;
      ++i;
    }
    if (any && literal) found.push_back(std::move(command));
  }
  return found;
}

bool runs_watched_command(const platform::ProcessStat& child, const std::vector<std::string>& args,
                          const ToolWatch& watch) {
  if (child.started < watch.since || args.size() < 2) return false;
  if (!is_shell(program_name(args.front())) && !is_shell(child.name)) return false;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (is_own_hook_command(args[i])) return false;
  auto script = shell_script(args);
  if (!script) return false;
  if (*script == watch.command) return true;
  auto evals = eval_commands(*script);
  return std::find(evals.begin(), evals.end(), watch.command) != evals.end();
}

bool watched_command_started(const ToolWatch& watch) {
  if (!platform::same_process(watch.cli)) return false;
  for (const auto& child : platform::process_children(watch.cli.pid)) {
    if (child.started < watch.since) continue;
    auto args = platform::process_arguments(child.pid);
    if (args && runs_watched_command(child, *args, watch)) return true;
  }
  return false;
}

std::optional<ToolWatch> make_tool_watch(const TracedHook& hook, std::string_view tool,
                                         const json::Value& input) {
  if (tool != "Bash") return std::nullopt;
  const std::string* command = json::text_field(input, "command");
  if (!command || command->empty()) return std::nullopt;
  return ToolWatch{hook.cli, hook.hook_started, *command};
}

std::vector<platform::ProcessStat> trace_client(SharedState& shared, const std::string& session_id,
                                                std::uint16_t client_port) {
  std::uint16_t port = 0;
  {
    std::lock_guard guard(shared.config.lock);
    port = shared.config.value.port;
  }
  std::vector<int> near;
  {
    std::lock_guard guard(shared.sessions.lock);
    if (auto it = shared.sessions.value.find(session_id); it != shared.sessions.value.end() && it->second.cliPid > 0)
      near.push_back(it->second.cliPid);
    for (const auto& [id, s] : shared.sessions.value)
      if (s.cliPid > 0 && std::find(near.begin(), near.end(), s.cliPid) == near.end()) near.push_back(s.cliPid);
  }
  auto client = platform::tcp_client_process(client_port, port, near);
  if (!client) return {};
  return platform::process_ancestors(*client, kMaxAncestors);
}

void watch_ask_later(SharedState& shared, const std::weak_ptr<HeldRequest>& request,
                     std::uint16_t client_port) {
  auto owner = shared.weak_from_this().lock();
  if (!owner) return;
  auto held = request.lock();
  if (!held) return;
  const std::string key = fmt::format("ask {}", static_cast<const void*>(held.get()));
  (void)post_trace(*owner, key, [owner, request, client_port] {
    SharedState& shared = *owner;
    auto held = request.lock();
    if (!held) return;
    std::string session, tool;
    json::Value input;
    auto find = [&](std::vector<Ask>& asks) {
      return std::find_if(asks.begin(), asks.end(), [&](const Ask& a) { return a.request == held; });
    };
    {
      std::lock_guard guard(shared.asks.lock);
      auto it = find(shared.asks.value);
      if (it == shared.asks.value.end()) return;
      session = it->view.sessionId;
      tool = it->view.tool;
      input = it->view.input;
    }
    auto hook = trace_hook(trace_client(shared, session, client_port));
    if (!hook) return;
    record_claude_process(shared, session, hook->cli);
    auto watch = make_tool_watch(*hook, tool, input);
    if (!watch) return;
    std::lock_guard guard(shared.asks.lock);
    if (auto it = find(shared.asks.value); it != shared.asks.value.end()) {
      it->watch = std::move(*watch);
      wake_ticker(shared);
    }
  });
}

void record_handed_process_later(SharedState& shared, const HookEvent& event,
                                 const HookClient& client) {
  if (client.handed.empty() || !event.session_id || !event.ids_fit) return;
  std::string session(*event.session_id);
  {
    // Known already: the process recorded is one of those handed over (read on the hook thread
    // without touching /proc).
    std::lock_guard guard(shared.sessions.lock);
    auto it = shared.sessions.value.find(session);
    if (it == shared.sessions.value.end()) return;
    const Session& s = it->second;
    if (s.cliPid > 0 && std::any_of(client.handed.begin(), client.handed.end(), [&](const auto& p) {
          return p.pid == s.cliPid && p.started == s.cliStarted;
        }))
      return;
  }
  auto owner = shared.weak_from_this().lock();
  if (!owner) return;
  std::string key = "process " + session;
  (void)post_trace(*owner, std::move(key), [owner, session = std::move(session), client] {
    if (auto hook = trace_hook_client(*owner, session, client).hook)
      record_claude_process(*owner, session, hook->cli);
  });
}

void record_claude_process(SharedState& shared, const std::string& session_id,
                           const platform::ProcessStat& cli) {
  std::lock_guard guard(shared.sessions.lock);
  auto it = shared.sessions.value.find(session_id);
  if (it == shared.sessions.value.end()) return;
  it->second.cliPid = cli.pid;
  it->second.cliStarted = cli.started;
  wake_ticker(shared);
}

void watch_claude_processes(SharedState& shared, ProcessWatcher& watcher, int timeout_ms,
                            platform::ProcessWakeup* wakeup) {
  std::unordered_map<std::string, platform::ProcessStat> wanted;
  {
    std::lock_guard guard(shared.sessions.lock);
    for (const auto& [id, s] : shared.sessions.value)
      if (s.cliPid > 0) wanted.emplace(id, platform::ProcessStat{s.cliPid, 0, {}, s.cliStarted});
  }
  auto& watched = watcher.sessions;
  for (auto it = watched.begin(); it != watched.end();) {
    auto want = wanted.find(it->first);
    bool same = want != wanted.end() && want->second.pid == it->second.cli.pid &&
                want->second.started == it->second.cli.started;
    if (same) {
      ++it;
      continue;
    }
    it = watched.erase(it);
  }

  std::vector<std::pair<std::string, platform::ProcessStat>> ended;
  for (const auto& [id, cli] : wanted) {
    if (watched.contains(id)) continue;
    auto watch = platform::watch_process(cli);
    if (watch) watched.emplace(id, ProcessWatcher::Watched{cli, {*watch, {}}});
    else if (!platform::same_process(cli)) ended.emplace_back(id, cli);
    else watched.emplace(id, ProcessWatcher::Watched{cli, nullptr});
  }
  // Processes the system can't watch are looked at once a pass, and a pass comes every second.
  bool unwatched = false;
  for (const auto& [id, w] : watched) {
    if (w.watch) continue;
    unwatched = true;
    if (!platform::same_process(w.cli)) ended.emplace_back(id, w.cli);
  }
  if (unwatched && (timeout_ms < 0 || timeout_ms > 1000)) timeout_ms = 1000;

  if (ended.empty()) {
    std::vector<platform::ProcessWatch*> watches;
    std::vector<std::string> ids;
    for (const auto& [id, w] : watched) {
      if (!w.watch) continue;
      watches.push_back(w.watch.get());
      ids.push_back(id);
    }
    for (std::size_t i : platform::wait_for_process_ends(watches, timeout_ms, wakeup)) {
      auto it = watched.find(ids[i]);
      if (!platform::same_process(it->second.cli)) {
        ended.emplace_back(it->first, it->second.cli);
      } else {
        // Not ended after all: the watch is opened again on the next pass.
        watched.erase(it);
      }
    }
  }
  for (const auto& [id, cli] : ended) {
    auto it = watched.find(id);
    if (it == watched.end()) continue;
    watched.erase(it);
  }
  if (!ended.empty()) end_sessions_of_ended_processes(shared, ended);
}
