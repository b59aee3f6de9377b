#include "commands.h"

int main(int argc, char **argv) { return velkor::tool::tool_main(argc, argv); }
