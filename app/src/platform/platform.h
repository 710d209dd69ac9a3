// The whole seam, every topic at once: what a backend implements (the null backend includes
// it). The program's own code includes only the topics it uses. No toolkit or system type
// appears in any of them; platform/linux/ implements them, and another system's backend can
// implement the same headers.
#pragma once
#include "platform/app.h"
#include "platform/case_mapping.h"
#include "platform/desktop.h"
#include "platform/desktop_watch.h"
#include "platform/desktop_windows.h"
#include "platform/image.h"
#include "platform/install.h"
#include "platform/keys.h"
#include "platform/media.h"
#include "platform/processes.h"
#include "platform/self.h"
#include "platform/shell.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "platform/tools.h"
#include "platform/tray.h"
#include "platform/wakeup.h"
#include "platform/windows.h"
