/*
 * Produces the default main packet-filter rule text that veltd and the helper installer both
 * write: a comment header saying that components enable the filter by reference with -E and
 * release it with -X, then the platform's scrub, nat, rdr, dummynet and filter anchor lines.
 */
#include "velt/pf_config.h"

namespace velt {

std::string defaultMainConfig() {
    return "#\n"
           "# Default PF configuration file.\n"
           "#\n"
           "# This file contains the main ruleset, which gets automatically loaded at startup.\n"
           "# PF is not enabled by it: each component that uses PF takes a reference on the\n"
           "# enabled filter with -E and gives it back with -X, so that PF is disabled only\n"
           "# when the last reference is released. The anchors below must stay: the rules of\n"
           "# their components are loaded into them.\n"
           "#\n"
           "\n"
           "#\n"
           "# com.apple anchor point\n"
           "#\n"
           "scrub-anchor \"com.apple/*\"\n"
           "nat-anchor \"com.apple/*\"\n"
           "rdr-anchor \"com.apple/*\"\n"
           "dummynet-anchor \"com.apple/*\"\n"
           "anchor \"com.apple/*\"\n";
}

}  // namespace velt
