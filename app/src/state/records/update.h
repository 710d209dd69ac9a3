// A release the update server announced, and one downloaded and checked, waiting to be installed.
#pragma once
#include <string>

struct UpdateRelease {
  std::string version;    // the manifest's version text, without a leading "v"
  std::string url;        // the package's https address
  std::string signature;  // the text of the package's minisign signature file
  std::string notes;
  std::string pub_date;
};

struct PendingUpdate {
  std::string version;  // the release's version text
  UpdateRelease release = {};
  std::string package = {};  // the package's bytes, whole
};
