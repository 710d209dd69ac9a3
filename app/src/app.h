// Start-up: builds the shell, runs set-up on the main thread, runs the loop.
#pragma once

int run_app(int argc, char** argv);
