// The command-line client's run: the arguments, the two calls, the lines on
// standard output, and the abort on any error.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cli {

// Runs `cli <game>` and gives the exit status: 0 after the usage line or a
// successful run, 2 after an abort. Writes to file descriptors 1 and 2.
int Run(std::span<const char* const> args);

// The abort message for an error text: "panic: " + the text with a tab after
// every line break, a blank line, then the trace of the call chain.
std::string AbortMessage(std::string_view text, std::string_view failed_step);

}  // namespace cli
