// Start-up of vantuctl: parse the command line, install the standard-error
// log writer, run exactly one command and turn its outcome into the exit
// status (0 success, help or version; 1 a failed command, after the error
// report on standard error; 2 a usage error).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vantu/vantuctl/args.hpp"
#include "vantu/vantuctl/error.hpp"

namespace vantu::ctl {

// The whole program over the words after the program name; returns the exit
// status.
int run_main(const std::vector<std::string>& words);

// Runs the parsed command to completion. Results go to standard output,
// everything else to standard error.
std::expected<void, CtlError> run_command(Args args);

// Splits the filter text at commas, skips empty pieces, warns on standard
// error ("ignoring `{piece}`: {reason}") about each piece that is not a
// directive and installs the others.
void install_log_filter(const std::string& directives);

}  // namespace vantu::ctl
