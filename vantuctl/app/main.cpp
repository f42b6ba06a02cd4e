// vantuctl: the administrator's command line for the vantu database.
#include <string>
#include <vector>

#include "vantu/vantuctl/run.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vantu::ctl::run_main(words);
}
