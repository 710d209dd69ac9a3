// Answering a request of the hook server, now or later, from any thread.
#pragma once
#include <optional>
#include <string>

#include "state/records/request.h"

// Sends the reply unless the request was answered already; true when this call answered it.
bool answer_request(HeldRequest& request, HttpReply reply);
// The reason text when the client has gone away, else nothing.
std::optional<std::string> request_gone(const HeldRequest& request);
