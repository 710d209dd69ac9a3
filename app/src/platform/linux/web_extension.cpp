// Loaded by each web process from the web-extensions folder beside the program. The page
// frees a great deal as sessions come and go, and glibc gives back only the top of the
// heap on its own: when the program says the page has gone quiet, the rest of the freed
// pages go back to the system too. Without this library the program runs as well, only its
// web processes keep their freed heap.
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include "platform/linux/web_extension.h"

namespace {

gboolean on_user_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), platform::web_extension::kGiveBackFreedMemory) != 0)
    return FALSE;
  malloc_trim(0);
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}
