#include <string>
#include <vector>

#include "cli/entry.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return vorlane::main_entry(args);
}
