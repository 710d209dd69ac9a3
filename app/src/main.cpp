/*
 * Passes the command line to run_app; main then returns 0.
 */
#include "core/app.h"

int main(int argc, char** argv) { run_app(argc, argv); }
