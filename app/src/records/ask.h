// A held permission request (an ask) and what the island shows of it.
#pragma once
#include <memory>
#include <string>

#include "common/json.h"
#include "records/request.h"

struct AskView {
  std::string nonce;
  std::string sessionId;
  std::string tool;
  json::Value input;
  json::Value suggestions = json::Value::array();
};

struct Ask {
  std::shared_ptr<HeldRequest> request;
  AskView view;
};
