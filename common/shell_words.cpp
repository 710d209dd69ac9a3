#include "common/shell_words.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool starts_operator(char c) { return std::string_view(";&|<>()").find(c) != std::string_view::npos; }

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A process substitution, <(…) or >(…), starts at s[i]: a word, not a redirection.
bool starts_process_substitution(std::string_view s, std::size_t i) {
  return (s[i] == '<' || s[i] == '>') && i + 1 < s.size() && s[i + 1] == '(';
}

// Each skip_ function takes the place of a quote or substitution's opening and gives the place
// just past its end; kNone when the script ends first, or nests deeper than kMaxDepth.
constexpr int kMaxDepth = 64;
std::size_t skip_dollar(std::string_view s, std::size_t i, bool in_double_quotes, int depth);

std::size_t skip_single(std::string_view s, std::size_t i) {
  auto end = s.find('\'', i + 1);
  return end == kNone ? kNone : end + 1;
}

std::size_t skip_backtick(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); i += s[i] == '\\' ? 2 : 1)
    if (s[i] == '`') return i + 1;
  return kNone;
}

std::size_t skip_double(std::string_view s, std::size_t i, int depth) {
  if (++depth > kMaxDepth) return kNone;
  for (++i; i < s.size();) {
    char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') i += 2;
    else if (c == '`') i = skip_backtick(s, i);
    else if (c == '$') i = skip_dollar(s, i, true, depth);
    else ++i;
    if (i == kNone) return kNone;
  }
  return kNone;
}

// From just after an opening bracket to just past the one that closes it.
std::size_t skip_bracketed(std::string_view s, std::size_t i, char open, char close,
                           bool in_double_quotes, int depth) {
  if (++depth > kMaxDepth) return kNone;
  for (int open_brackets = 1; i < s.size();) {
    char c = s[i];
    if (c == close && --open_brackets == 0) return i + 1;
    if (c == open) ++open_brackets;
    if (c == '\\') i += 2;
    else if (c == '\'' && !in_double_quotes) i = skip_single(s, i);
    else if (c == '"') i = skip_double(s, i, depth);
    else if (c == '`') i = skip_backtick(s, i);
    else if (c == '$') i = skip_dollar(s, i, in_double_quotes, depth);
    else ++i;
    if (i == kNone) return kNone;
  }
  return kNone;
}

// ${…}, $(…), $((…)), and outside double quotes $'…' and $"…"; any other $ is one character.
std::size_t skip_dollar(std::string_view s, std::size_t i, bool in_double_quotes, int depth) {
  if (i + 1 >= s.size()) return i + 1;
  char next = s[i + 1];
  if (next == '{') return skip_bracketed(s, i + 2, '{', '}', in_double_quotes, depth);
  if (next == '(') return skip_bracketed(s, i + 2, '(', ')', false, depth);
  if (in_double_quotes) return i + 1;
  if (next == '"') return skip_double(s, i + 1, depth);
  if (next == '\'') {
    for (i += 2; i < s.size(); i += s[i] == '\\' ? 2 : 1)
      if (s[i] == '\'') return i + 1;
    return kNone;
  }
  return i + 1;
}

// Whether the $ at s[i] starts something the shell replaces (a parameter, a substitution,
// $'…' or $"…" outside double quotes), or stepped over whole by skip_dollar.
bool dollar_expands(std::string_view s, std::size_t i, bool in_double_quotes) {
  if (i + 1 >= s.size()) return false;
  char next = s[i + 1];
  if (next == '{' || next == '(') return true;
  if (next == '\'' || next == '"') return !in_double_quotes;
  return is_name_start(next) || (next >= '0' && next <= '9') ||
         std::string_view("@*#?$!-").find(next) != std::string_view::npos;
}

struct HereDocument {
  std::string delimiter;
  bool strip_tabs = false;  // <<-
};

// Past the lines of the here-documents opened on the line that ended just before s[i].
std::size_t skip_here_documents(std::string_view s, std::size_t i, const std::vector<HereDocument>& docs) {
  for (const auto& doc : docs) {
    while (i < s.size()) {
      auto eol = s.find('\n', i);
      std::string_view line = s.substr(i, eol == kNone ? kNone : eol - i);
      i = eol == kNone ? s.size() : eol + 1;
      if (doc.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
      if (line == doc.delimiter) break;
    }
  }
  return i;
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

}  // namespace

std::optional<std::vector<ShellToken>> read_shell_tokens(std::string_view s) {
  using Kind = ShellToken::Kind;
  static constexpr std::array<std::string_view, 12> kRedirects = {
      "<<-", "&>>", "<<<", "<<", "&>", ">>", ">|", "<&", ">&", "<>", "<", ">"};
  static constexpr std::array<std::string_view, 11> kControls = {
      ";;&", ";;", ";&", "&&", "||", "|&", "&", "|", ";", "(", ")"};
  std::vector<ShellToken> out;
  std::vector<HereDocument> here_documents;  // opened on the current line
  std::optional<bool> delimiter_next;        // the next word ends a here-document (<<-: true)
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
      i = skip_here_documents(s, i + 1, here_documents);
      here_documents.clear();
      continue;
    }
    if (c == '#') {  // a comment, to the end of its line
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (starts_operator(c) && !starts_process_substitution(s, i)) {
      std::string_view rest = s.substr(i);
      auto take = [&](auto& table, Kind kind) {
        for (std::string_view op : table) {
          if (!rest.starts_with(op)) continue;
          out.push_back({kind, std::string(op)});
          i += op.size();
          if (op == "<<" || op == "<<-") delimiter_next = op == "<<-";
          return true;
        }
        return false;
      };
      if (!take(kRedirects, Kind::Redirect) && !take(kControls, Kind::Control)) return std::nullopt;
      continue;
    }
    ShellToken word;
    // A $ outside single quotes: a substitution is stepped over whole; false when the script
    // ends inside it.
    auto take_dollar = [&](bool in_double_quotes) {
      if (dollar_expands(s, i, in_double_quotes)) word.literal = false;
      std::size_t end = skip_dollar(s, i, in_double_quotes, 0);
      if (end == kNone) return false;
      if (end == i + 1) word.text += '$';
      i = end;
      return true;
    };
    // What a character outside single quotes, and not escaped, adds to the word.
    auto take_unquoted = [&](bool in_double_quotes) {
      if (s[i] == '$') return take_dollar(in_double_quotes);
      if (s[i] == '`') {
        word.literal = false;
        i = skip_backtick(s, i);
        return i != kNone;
      }
      word.text += s[i++];
      return true;
    };
    while (i < n) {
      c = s[i];
      if (starts_process_substitution(s, i)) {
        word.literal = false;
        i = skip_bracketed(s, i + 2, '(', ')', false, 0);
        if (i == kNone) return std::nullopt;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n' || starts_operator(c)) break;
      if (c == '\'') {
        auto end = skip_single(s, i);
        if (end == kNone) return std::nullopt;
        word.text.append(s.substr(i + 1, end - i - 2));
        word.quoted = true;
        i = end;
      } else if (c == '"') {
        word.quoted = true;
        for (++i;;) {
          if (i >= n) return std::nullopt;
          c = s[i];
          if (c == '"') break;
          if (c == '\\' && i + 1 < n && std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
            if (s[i + 1] != '\n') word.text += s[i + 1];
            i += 2;
          } else if (!take_unquoted(true)) {
            return std::nullopt;
          }
        }
        ++i;
      } else if (c == '\\') {
        word.quoted = true;
        if (i + 1 >= n) word.text += c;  // a backslash at the very end stays
        else if (s[i + 1] != '\n') word.text += s[i + 1];
        i = std::min(i + 2, n);
      } else if (!take_unquoted(false)) {
        return std::nullopt;
      }
    }
    // A file descriptor's number before a redirection (2>/dev/null) belongs to the redirection.
    bool descriptor = !word.quoted && !word.text.empty() && i < n && (s[i] == '<' || s[i] == '>') &&
                      std::all_of(word.text.begin(), word.text.end(),
                                  [](char d) { return d >= '0' && d <= '9'; });
    if (descriptor) continue;
    if (delimiter_next) here_documents.push_back({word.text, *delimiter_next});
    delimiter_next.reset();
    out.push_back(std::move(word));
  }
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
