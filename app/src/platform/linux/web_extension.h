// What the program and the web process extension (web_extension.cpp) say to each other.
#pragma once

namespace platform::web_extension {

// The folder, beside the program, that the web processes load extensions from.
inline constexpr char kFolder[] = "web-extensions";
// Asks each web process to give its freed heap back to the system.
inline constexpr char kGiveBackFreedMemory[] = "give-back-freed-memory";

}  // namespace platform::web_extension
