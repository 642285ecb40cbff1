// The program's entry: reads the command line and runs one mode.
#pragma once

namespace quillery::app {

// Runs the program with its command line; gives the exit status.
int run(int argc, char** argv);

}  // namespace quillery::app
