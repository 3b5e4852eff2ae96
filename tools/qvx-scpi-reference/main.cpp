// Writes the SCPI command reference, generated from the server's command
// tree, to the file named on the command line (standard output without one).
#include <cstdio>
#include <fstream>
#include <iostream>

#include "scpi_commands.h"

int main(int argc, char **argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "usage: qvx-scpi-reference [FILE]\n");
        return 2;
    }
    const std::string text = qvx::remote::scpi_command_reference();
    if (argc == 1) {
        std::cout << text;
        return std::cout.good() ? 0 : 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "qvx-scpi-reference: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
