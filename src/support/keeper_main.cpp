// The keeper program: it leads a child's process group for `process::run`,
// so that the group ends with the process that started it.
#include "support/process.hpp"

int main(int argc, char** argv) { return vorlane::process::keeper_main(argc, argv); }
