// vorlane-desktop: the window program.
#include "shell.hpp"

int main() { vorlane::desktop::shell::run(); }
