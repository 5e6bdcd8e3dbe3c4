#pragma once
// DozaKit, the shared user-interface framework (libDozaKit.so): its version symbols. The windows
// and controls have headers of their own beside this one.

extern "C" {
// 1.0
extern const double DozaKitVersionNumber;
// The what-string naming the program and project DozaKit, project version 1, ending in a line
// feed ("@(#)PROGRAM:DozaKit  PROJECT:DozaKit-1\n").
extern const unsigned char DozaKitVersionString[];
}
