// vantu-mcp with the test pack registered beside the built-in packs.
#include <unistd.h>

#include <string>
#include <vector>

#include "test_pack.hpp"
#include "vantu/mcp/startup.hpp"

int main(int argc, char** argv) {
    vantu::mcp::testing::register_test_pack();
    std::vector<std::string> args(argv + 1, argv + argc);
    return vantu::mcp::run_main(args, STDIN_FILENO, STDOUT_FILENO);
}
