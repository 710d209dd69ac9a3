// A request of the hook server that is answered now or later, from any thread.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A reply to a request of the hook server. Every reply carries Content-Length (never chunked).
struct HttpReply {
  unsigned status = 204;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A /decide request that passed its checks, answered through this handle at once or later (a
// held ask), from any thread. Answering never blocks: the reply is handed to the hook thread,
// which writes it. A handle dropped without an answer sends an empty 500.
struct HeldRequest {
  // Hands a reply to the connection; called at most once. Set by whoever made the handle.
  std::function<void(HttpReply)> deliver;
  std::atomic<bool> answered{false};
  // Set by the hook thread when the client closed the connection while it waited for the answer;
  // `gone_reason` is written before `gone` is set and never changes afterwards.
  std::atomic<bool> gone{false};
  std::string gone_reason;

  HeldRequest() = default;
  explicit HeldRequest(std::function<void(HttpReply)> d) : deliver(std::move(d)) {}
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;
  ~HeldRequest();  // in state/requests.cpp: the empty 500 of an unanswered request
};
