/*
 * Records what an application emits and runs what is posted to it at once. make_recording_app
 * gives each App a Recorder shared by its deliver closure and a process-wide map keyed by the App
 * pointer; take_emitted looks the Recorder up through that map and empties it. The map's lock is
 * released before the Recorder's lock is taken, and deliver takes only the Recorder's, so no
 * thread ever holds both.
 */
#include "platform/null/recording.h"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/app_handle.h"

namespace platform {

namespace {

struct Recorder {
  std::mutex lock;
  std::vector<Emitted> emitted;
};

struct Recorders {
  std::mutex lock;
  std::unordered_map<App*, std::shared_ptr<Recorder>> by_app;
};

Recorders& recorders() {
  static Recorders* all = new Recorders;  // lives as long as the process, like the apps
  return *all;
}

}  // namespace

App* make_recording_app() {
  auto* app = new App;  // lives as long as the process, like the real one
  auto recorder = std::make_shared<Recorder>();
  app->deliver = [recorder](std::string_view label, std::string_view event,
                            std::string payload) -> std::expected<void, std::string> {
    std::lock_guard guard(recorder->lock);
    recorder->emitted.push_back({std::string(label), std::string(event), std::move(payload)});
    return {};
  };
  // Posted work runs on the posting thread before post returns, and post always reports success.
  app->post = [](std::function<void()> fn) {
    fn();
    return true;
  };
  std::lock_guard guard(recorders().lock);
  recorders().by_app.emplace(app, std::move(recorder));
  return app;
}

std::vector<Emitted> take_emitted(App* app) {
  std::shared_ptr<Recorder> recorder;
  {
    std::lock_guard guard(recorders().lock);
    auto it = recorders().by_app.find(app);
    // An App that wasn't made by make_recording_app gets an empty list, not an error.
    if (it == recorders().by_app.end()) return {};
    recorder = it->second;
  }
  std::lock_guard guard(recorder->lock);
  // The list is swapped for an empty one under the Recorder's lock, so each event is handed out
  // exactly once, even when deliver runs on another thread.
  return std::exchange(recorder->emitted, {});
}

}  // namespace platform
