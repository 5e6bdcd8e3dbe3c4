// Compiled only so that its target builds the test programs' precompiled header.
