/*
 * Answers each held request once: the destructor and answer_request both flip `answered` with
 * exchange, so only the first of them calls deliver.
 */
#include "state/requests.h"

#include <utility>

HeldRequest::~HeldRequest() {
  if (!answered.exchange(true) && deliver) deliver(HttpReply{500, {}, {}});
}

bool answer_request(HeldRequest& request, HttpReply reply) {
  if (request.answered.exchange(true)) return false;
  if (request.deliver) request.deliver(std::move(reply));
  return true;
}

std::optional<std::string> request_gone(const HeldRequest& request) {
  if (!request.gone.load(std::memory_order_acquire)) return std::nullopt;
  // The acquire load pairs with the hook thread's store of `gone`, so the reason it wrote
  // beforehand is visible here.
  return request.gone_reason;
}
