// The bash command lines the real Claude Code CLI (2.1.346) started for a table of Bash
// commands, read from /proc/<pid>/cmdline (app/src/testdata/claude-code/bash-scripts.jsonl).
#pragma once
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"

struct RecordedScript {
  std::string command;            // the Bash tool's "command"
  std::vector<std::string> args;  // /bin/bash, its options, the -c script (last)
};

inline std::vector<RecordedScript> recorded_bash_scripts() {
  std::ifstream in(QS_SOURCE_DIR "/app/src/testdata/claude-code/bash-scripts.jsonl");
  std::vector<RecordedScript> out;
  for (std::string line; std::getline(in, line);) {
    auto v = json::read(line);
    if (!v) continue;
    RecordedScript r{*json::text_field(*v, "command"), {}};
    for (const auto& a : (*v)["args"]) r.args.push_back(a.get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}
