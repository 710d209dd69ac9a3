// The running program itself: its executable and how it keeps its memory.
#pragma once
#include <expected>
#include <string>

namespace platform {

// How the allocator keeps freed memory: few arenas, and large blocks (a hostile request's
// body, say) go back to the system when freed instead of staying with the thread that used
// them. Called once at start, before any thread.
void keep_little_freed_memory();

// Hands the pages of freed memory back to the system now (the many small blocks of a large
// parsed document, say, which the settings above leave with the allocator). Takes a few
// milliseconds for a large heap: for a worker thread after it freed much.
void give_back_freed_memory();

// Full path of the running program's executable (/proc/self/exe on Linux); error text when
// the system can't say.
std::expected<std::string, std::string> own_executable_path();

}  // namespace platform
