#include "common/shell_words.h"

#include <gtest/gtest.h>

#include "tests/support/recorded_scripts.h"

namespace {

// What Claude Code evals before every command: it drops unsafe LD_LIBRARY_PATH entries.
std::string library_path_clean_up(const std::string& script) {
  auto start = script.find("'eval' 'case \":${LD_LIBRARY_PATH");
  auto end = script.find("esac' 2>/dev/null || :; }");
  if (start == std::string::npos || end == std::string::npos) return {};
  std::string body = script.substr(start + 8, end + 4 - start - 8);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body.compare(i, 5, R"('"'"')") == 0) {
      out += '\'';
      i += 4;
    } else {
      out += body[i];
    }
  }
  return out;
}

// The scripts the real CLI ran: backticks (bare, in double quotes, in single quotes), nested
// $(…), ${VAR:-x}, a case, a function, here-documents, a commit message. For backticks outside
// single quotes Claude Code puts a `case "${BASH_VERSINFO-}" in …` first.
TEST(EvalCommands, FindsTheCommandInEveryScriptClaudeCodeRan) {
  auto recorded = recorded_bash_scripts();
  ASSERT_EQ(recorded.size(), 10u);
  int version_checks = 0;
  for (const auto& r : recorded) {
    const std::string& script = r.args.back();
    version_checks += script.starts_with(R"({ case "${BASH_VERSINFO-}")");
    const std::vector<std::string> expected = {library_path_clean_up(script), r.command};
    EXPECT_EQ(eval_commands(script), expected) << r.command;
  }
  EXPECT_EQ(version_checks, 4);  // the bare backtick, in double quotes, the commit message, the here-document
}

std::string nested(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

TEST(EvalCommands, ReadsWhatTheShellHandsToEval) {
  struct Case {
    std::string script;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      // quotes written '"'"' or '\''
      {R"(eval 'git commit -m '"'"'it'"'"'"'"'"'"'"'"'s done'"'"'' < /dev/null)", {R"(git commit -m 'it'"'"'s done')"}},
      {"eval 'grep '\\''x'\\'' file' < /dev/null", {"grep 'x' file"}},
      {"eval 'echo one\necho two\n' < /dev/null && pwd -P >| /tmp/x", {"echo one\necho two\n"}},
      // typed: unquoted, escaped, several arguments joined by a space
      {"eval ls < /dev/null", {"ls"}},
      {R"(eval echo\ a\\b  'c  d' "e")", {R"(echo a\b c  d e)"}},
      // double quotes: \" \$ \\ undone, other backslashes kept, $ before a quote plain
      {R"(eval "echo \"a b\" \$HOME \\ \n $")", {R"(echo "a b" $HOME \ \n $)"}},
      {"x=1 eval 'ls'; ! eval 'pwd' 2>&1 >/dev/null", {"ls", "pwd"}},
      {"# eval 'ls'\n  eval 'pwd' \\\n && true", {"pwd"}},
      // what comes before is stepped over whole: substitutions, a case, a here-document
      {R"({ case "${V-}" in '2'|'3') exit;; esac; } && x=$(echo "$(date) `id`") && eval 'ls')", {"ls"}},
      {"cat <<EOF\neval 'rm'\n)`\"'\nEOF\neval 'ls'", {"ls"}},
      {"cat <<-'E F' >x\n\teval 'rm'\n\tE F\neval 'ls'", {"ls"}},
      {"diff <(eval 'a') >(b) && eval $'x' ; eval 'ls' $((1+(2)))", {}},
      {"f() { eval 'pwd'; }; eval 'ls'", {"pwd", "ls"}},
      // expanded by the shell: unknown, never a command
      {R"(eval "$CMD"; eval $x; eval 'ls' $y; eval `ls`; eval ${x:-ls}; eval $(printf ls))", {}},
      // not in a command's first place, or inside a substitution
      {"echo eval 'ls'; true eval ls; x=$(eval 'ls'); echo `eval 'ls'`", {}},
      {"case eval in eval) ;; esac", {}},
      // scripts the shell itself would refuse: ended inside a quote or a substitution
      {"eval 'ls' && eval 'pwd", {}},
      {"eval 'ls' && eval \"pwd", {}},
      {"eval 'ls' && x=$(pwd", {}},
      {"eval 'ls' && x=${pwd", {}},
      {"eval 'ls' && `pwd", {}},
      {"", {}},
      // nested too deep to follow: nothing (and no stack spent on it)
      {"eval 'ls'; x=" + nested("$(", 100'000) + nested(")", 100'000), {}},
      {"eval 'ls'; x=" + nested("$(\"", 65) + nested("\")", 65), {}},
      {"eval 'ls'; x=" + nested("$(\"", 30) + nested("\")", 30), {"ls"}},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_commands(c.script), c.commands) << c.script;
}

}  // namespace
