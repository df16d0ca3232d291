#include <string>
#include <vector>

#include "cli/entry.hpp"
#include "support/process.hpp"

int main(int argc, char** argv) {
    // Stopped by Ctrl-C, a hang-up or SIGTERM, the program ends the children
    // it waits on before it ends itself: none runs on without its bound.
    vorlane::process::end_children_on_stop_signals();
    vorlane::process::ignore_file_size_signal();
    // Output that cannot be written is told and fails the command; it never
    // ends the program by a signal.
    vorlane::process::ignore_broken_pipe_signal();
    std::vector<std::string> args(argv, argv + argc);
    return vorlane::main_entry(args);
}
