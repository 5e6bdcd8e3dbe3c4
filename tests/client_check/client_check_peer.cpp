// A stand-in for the application as veltd's client check sees it: it makes itself non-dumpable
// first thing, as the application does, and then waits until it is ended.
#include <unistd.h>

#include "plat/process.h"

int main() {
    if (!plat::makeNonDumpable()) {
        return 1;
    }
    for (;;) {
        ::pause();
    }
}
