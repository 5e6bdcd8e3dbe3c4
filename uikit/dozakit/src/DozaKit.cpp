/*
 * Exports the kit's version number and version string with C linkage.
 */
#include "dozakit/DozaKit.h"

extern "C" {
const double DozaKitVersionNumber = 1.0;
const unsigned char DozaKitVersionString[] = "@(#)PROGRAM:DozaKit  PROJECT:DozaKit-1\n";
}
