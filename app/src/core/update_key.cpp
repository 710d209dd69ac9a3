// The update-signing public key built into the program. The maker's secret key never enters
// the repository; its public half is given when building (-DQUELLSTOW_UPDATE_PUBKEY=...).
#include "core/context.h"

std::string_view update_pubkey() { return QS_UPDATE_PUBKEY; }
