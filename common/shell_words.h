// Reading a shell script's words as the shell splits them, before it expands anything: enough
// to find the commands a script hands to `eval`. Text only: no shell is run.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One word or operator of a shell script.
struct ShellToken {
  enum class Kind { Word, Control, Redirect };
  Kind kind = Kind::Word;
  std::string text;      // a word with its quotes and escapes undone; an operator as written
  bool quoted = false;   // some of the word was quoted or escaped (so it is no reserved word)
  bool literal = true;   // nothing in the word expands: its text is what the command gets
};

// Splits a script into words and operators. Parameter expansions (${…}), command and process
// substitutions ($(…), `…`, <(…)), arithmetic and $'…' are stepped over whole and make their
// word not literal; a here-document's lines are skipped. None only for a script the shell
// would refuse too (one that ends inside a quote or a substitution), or one that nests
// substitutions and quotes over 64 deep.
std::optional<std::vector<ShellToken>> read_shell_tokens(std::string_view script);

// The commands a shell script hands to `eval` in a command's first place, each as the shell
// reads it: single-quoted runs, double quotes and backslashes undone, eval's arguments joined
// by spaces, redirections left out. An eval whose arguments the shell would expand (a $name,
// say) gives no command; a command the reader can't read literally is stepped over, not a
// reason to stop. Claude Code runs a Bash command as
// `/bin/bash -c "… && eval '<command>' < /dev/null && …"`, each ' of it written '"'"'.
std::vector<std::string> eval_commands(std::string_view script);
