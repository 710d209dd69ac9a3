/*
 * Picks the global Ctrl+Alt answer keys that fit the first waiting ask, grabs and releases them
 * through a KeyRegistrar until the held set matches, and tells the page which keys are held and
 * which another app has taken. choose_answer_keys reads the config and the asks,
 * register_answer_keys compares the wanted list with the registered one, and take_key_wait turns
 * each wait's presses into `hotkey` events. run_hotkey_loop owns the grabs and loops on waits
 * until the display connection closes. Other threads reach it only through wake_answer_keys, which
 * signals the wakeup the loop publishes in hotkey_wakeup.
 */
#include "companions/keys.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "state/state.h"
#include "state/page_events.h"

// A row's index equals its id, and every id list in this file indexes this table: ids 2 to 10 are
// the digits 1 to 9, so option i of a question gets id 2 + i.
const std::array<AnswerKey, 11> kAnswerKeys = {{
    {0, "allow", 'Y'},
    {1, "deny", 'N'},
    {2, "1", '1'},
    {3, "2", '2'},
    {4, "3", '3'},
    {5, "4", '4'},
    {6, "5", '5'},
    {7, "6", '6'},
    {8, "7", '7'},
    {9, "8", '8'},
    {10, "9", '9'},
}};

namespace {

// The keys for a question: its options by number, when there is one single-choice question.
std::vector<int> question_keys(const json::Value& input) {
  const json::Value* questions = json::field(input, "questions");
  // A missing or non-array `questions`, or any count other than one question, gives no keys.
  if (!questions || !questions->is_array() || questions->size() != 1) return {};
  const json::Value& question = (*questions)[0];
  const json::Value* multi = json::field(question, "multiSelect");
  // Only a real boolean true turns keys off: a string "true" still counts as single choice.
  if (multi && multi->is_boolean() && multi->get<bool>()) return {};
  const json::Value* options = json::field(question, "options");
  if (!options || !options->is_array() || options->empty()) return {};
  std::vector<int> ids;
  // Capped at nine options: twelve options give ids 2 to 10, and the third option (i = 2) gets id
  // 4, which is key '3'.
  for (std::size_t i = 0; i < std::min<std::size_t>(options->size(), 9); ++i)
    ids.push_back(static_cast<int>(2 + i));
  return ids;
}

}  // namespace

// The payloads are plain ASCII words.
std::string write_keys_json(const std::vector<int>& held, const std::vector<int>& taken) {
  auto list = [](const std::vector<int>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i)
      out += std::string(i ? "," : "") + "\"" + kAnswerKeys[ids[i]].payload + "\"";
    return out + "]";
  };
  return "{\"held\":" + list(held) + ",\"taken\":" + list(taken) + "}";
}

std::vector<int> choose_answer_keys(SharedState& shared) {
  {
    std::lock_guard guard(shared.config.lock);
    // The config lock is released before the asks lock is taken, so the two are never held
    // together.
    if (!shared.config.value.answer_keys || shared.config.value.privacy) return {};
  }
  AskView first;
  {
    std::lock_guard guard(shared.asks.lock);
    if (shared.asks.value.empty()) return {};
    // The view is copied so the asks lock is not held while the question input is inspected.
    first = shared.asks.value.front().view;
  }
  if (first.tool == "AskUserQuestion") return question_keys(first.input);
  // A plan can only be allowed, so it gets Y alone; every other tool gets Y and N.
  if (first.tool == "ExitPlanMode") return {0};
  return {0, 1};
}

std::vector<int> register_answer_keys(SharedState& shared, const KeyRegistrar& registrar,
                                      std::vector<int> registered) {
  std::vector<int> wanted = choose_answer_keys(shared);
  // Lists that already agree, including two empty ones, cause no grab, no release and no event.
  // The comparison depends on order, so {1, 0} against {0, 1} goes on and grabs nothing new.
  if (wanted == registered) return registered;

  auto is_wanted = [&](int id) { return std::find(wanted.begin(), wanted.end(), id) != wanted.end(); };
  std::vector<int> kept;
  // `kept` keeps the order of the registered list, and new grabs are appended, so the result can
  // differ from table order.
  for (int id : registered) {
    if (is_wanted(id)) kept.push_back(id);
    else registrar.release(kAnswerKeys[id]);
  }
  std::vector<int> taken;
  std::vector<std::string> failed;
  for (int id : wanted) {
    // Keys already held are skipped, so they are never grabbed twice.
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    if (registrar.grab(kAnswerKeys[id])) {
      kept.push_back(id);
    } else {
      // A failed grab stays out of the returned list, so the next call sees a mismatch and tries
      // it again.
      taken.push_back(id);
      failed.push_back(std::string("Ctrl+Alt+") + kAnswerKeys[id].key);
    }
  }

  // While nothing is wanted, the problem text is left as it is and no state is broadcast.
  if (!wanted.empty()) {
    {
      std::lock_guard guard(shared.answer_keys_problem.lock);
      if (failed.empty()) {
        shared.answer_keys_problem.value.reset();
      } else {
        // Two failures give "Another app has Ctrl+Alt+Y, Ctrl+Alt+N".
        std::string text = "Another app has ";
        for (std::size_t i = 0; i < failed.size(); ++i) text += (i ? ", " : "") + failed[i];
        shared.answer_keys_problem.value = text;
      }
    }
    broadcast_state(shared);
  }
  std::string payload = write_keys_json(kept, taken);
  {
    // Stored and sent under one hold, so the last sent is the one stored.
    std::lock_guard guard(shared.answer_keys.lock);
    shared.answer_keys.value = payload;
    (void)emit_page_event(shared.app, PageEvent::Keys, std::move(payload));
  }
  return kept;
}

std::vector<int> take_key_wait(SharedState& shared, const KeyRegistrar& registrar,
                               std::vector<int> registered, const platform::KeyWait& got) {
  // Every press on its own: two quick presses are two answers, never merged into one.
  for (int id : got.pressed) {
    // Ids outside the table, such as 11 or -1, are dropped without an event.
    if (id < 0 || id >= static_cast<int>(kAnswerKeys.size())) continue;
    (void)emit_page_event(shared.app, PageEvent::Hotkey, write_hotkey_json(kAnswerKeys[id].payload));
  }
  if (!got.lost.empty())
    std::erase_if(registered, [&](int id) {
      return std::find(got.lost.begin(), got.lost.end(), id) != got.lost.end();
    });
  // Without a wake-up or a lost grab, the list comes back unchanged and nothing else is sent.
  if (got.woken || !got.lost.empty())
    registered = register_answer_keys(shared, registrar, std::move(registered));
  return registered;
}

void run_hotkey_loop(std::shared_ptr<SharedState> shared) {
  // The settings page shows why no key can work.
  auto unavailable = [&](const std::string& why) {
    std::string text = "Answer keys aren't available: " + why;
    std::fprintf(stderr, "%s\n", text.c_str());
    {
      std::lock_guard guard(shared->answer_keys_problem.lock);
      shared->answer_keys_problem.value = text;
    }
    broadcast_state(*shared);
  };
  auto grabs = platform::open_key_grabs();
  if (!grabs) return unavailable(grabs.error());
  auto wakeup = platform::make_wakeup();
  if (!wakeup) return unavailable(wakeup.error());
  // Published before the first pass: a wake-up sent during it is kept for the next one.
  shared->hotkey_wakeup.store(*wakeup);
  platform::KeyGrabs* g = *grabs;
  // Both callbacks capture the raw grabs pointer `g`.
  KeyRegistrar registrar{
      [g](const AnswerKey& k) { return platform::grab_ctrl_alt_key(g, k.id, k.key); },
      [g](const AnswerKey& k) { platform::release_ctrl_alt_key(g, k.id); }};
  // The first pass starts from an empty list, so every wanted key is grabbed.
  std::vector<int> registered = register_answer_keys(*shared, registrar, {});
  while (true) {
    platform::KeyWait got = platform::wait_for_keys(g, *wakeup);
    if (got.closed) {  // the grabs go with the connection: only the presses are left to send
      got.woken = false;
      got.lost.clear();
    }
    registered = take_key_wait(*shared, registrar, std::move(registered), got);
    // The presses of the closing wait have been sent by now; the thread ends.
    if (got.closed) return;
  }
}

void wake_answer_keys(SharedState& shared) {
  // A null pointer means the loop has not yet published its wakeup, so nothing is signalled.
  if (platform::Wakeup* wakeup = shared.hotkey_wakeup.load()) platform::signal_wakeup(wakeup);
}
