// vantuctl: the administrator's command line for the vantu database.
#include <cstdio>
#include <string>
#include <vector>

#include "vantu/types/log.hpp"
#include "vantu/vantuctl/args.hpp"

namespace {

void write(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = vantu::ctl::parse_args(words);
    if (auto* exit = std::get_if<vantu::cli::Exit>(&parsed)) {
        write(exit->to_stderr ? stderr : stdout, exit->text);
        return exit->status;
    }
    const auto& args = std::get<vantu::ctl::Args>(parsed);
    if (auto ok = vantu::set_log_filter(args.log); !ok) {
        write(stderr, "warning: ignoring log filter '" + args.log + "': " + ok.error() + "\n");
    }
    write(stderr,
          "Error: the `" + vantu::ctl::command_name(args.command) + "` command is not available in this build\n");
    return 1;
}
