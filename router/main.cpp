// Entry point of vdrelay; everything else links into the tests as well.
#include "router/router.h"

int main(int argc, char **argv)
{
    run_vdrelay(argc, argv);
}
