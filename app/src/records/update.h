// A downloaded update waiting to be installed.
#pragma once
#include <string>

struct PendingUpdate {
  std::string version;
};
