// The program's version as the page was built with it: CMake's project version, handed to the
// page build as QS_VERSION (cmake/assets.cmake) and put in by Vite (vite.config.ts). Empty in
// a build or test run started by hand.
declare const __QS_VERSION__: string;

export const BUILD_VERSION: string = __QS_VERSION__;
