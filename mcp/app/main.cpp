#include <unistd.h>

#include <string>
#include <vector>

#include "vantu/mcp/startup.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return vantu::mcp::run_main(args, STDIN_FILENO, STDOUT_FILENO);
}
