// Answer keys: the global Ctrl+Alt keys that answer the first ask.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "platform/keys.h"

struct SharedState;

// One answer key: `id` is its row, `payload` what the page hears with `hotkey`.
struct AnswerKey {
  int id = 0;
  const char* payload = "";
  char key = 0;  // pressed with Ctrl+Alt
};
// Ctrl+Alt+Y "allow", Ctrl+Alt+N "deny", Ctrl+Alt+1 to 9 "1" to "9".
extern const std::array<AnswerKey, 11> kAnswerKeys;

// The ids of the keys that fit the first ask, in table order: none while answer keys are
// off, privacy is on or no ask waits.
// Exposed for the tests.
std::vector<int> choose_answer_keys(SharedState& shared);

// How keys are taken from and given back to the desktop.
struct KeyRegistrar {
  std::function<bool(const AnswerKey&)> grab;  // false: another app holds it
  std::function<void(const AnswerKey&)> release;
};
// Brings the registered keys in line with the wanted ones: releases, grabs, records
// answer_keys_problem and sends `state` while some key is wanted, then sends `keys` with the
// payloads of the keys held now and of the wanted ones another app holds:
// {"held":["allow"],"taken":["deny"]}. Returns the new registered list; nothing at all
// happens when the two lists already agree.
// Exposed for the tests.
std::vector<int> register_answer_keys(SharedState& shared, const KeyRegistrar& registrar,
                                      std::vector<int> registered);
// The `keys` payload for the keys (rows of kAnswerKeys) held and taken:
// {"held":["allow"],"taken":["deny"]}.
std::string write_keys_json(const std::vector<int>& held, const std::vector<int>& taken);

// What the key thread does with one wait's outcome: every press becomes a `hotkey` of its
// own, keys whose grab was lost leave the registered list, and a wake-up or a lost grab runs
// register_answer_keys. Returns the new registered list.
// Exposed for the tests.
std::vector<int> take_key_wait(SharedState& shared, const KeyRegistrar& registrar,
                               std::vector<int> registered, const platform::KeyWait& got);

// The thread body: owns the grabs and turns each press into `hotkey`. Ends only when the
// display connection does; when it can't start (no display), answer_keys_problem says why.
void run_hotkey_loop(std::shared_ptr<SharedState> shared);

// Asks the answer-key thread to register its keys again (after a change of the asks or of
// the privacy and answer_keys settings). Returns at once; does nothing before that thread
// has started.
void wake_answer_keys(SharedState& shared);
