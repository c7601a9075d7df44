// Entry point of vdrelay-socketmap; everything else links into the tests and the fuzz target as well.
#include "socketmap/socketmap.h"

int main(int argc, char **argv)
{
    run_socketmap(argc, argv);
}
