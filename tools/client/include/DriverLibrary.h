// Loading the driver library at run time and finding its entry point, as a real host does; part of
// the tools' driver-client library. DriverLibraryPosix.cpp and DriverLibraryWindows.cpp each hold one
// platform's loading, chosen by the build.
#ifndef DYX_CLIENT_DRIVER_LIBRARY_H
#define DYX_CLIENT_DRIVER_LIBRARY_H

#include <string>

#include "DyxDriver.h"

namespace client {

// DyxMain, found in a loaded library or linked in.
using DyxEntry = DyxMainFunction;

class DriverLibrary {
public:
    DriverLibrary() = default;
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;
    ~DriverLibrary();

    // Loads the library at `path` and finds DyxMain. Returns false with the loader's reason in `error`;
    // the library stays loaded until the object goes.
    bool Load(const std::string& path, std::string& error);

    // DyxMain of the loaded library; null before a successful Load.
    DyxEntry Entry() const { return EntryPoint; }

    // How many messages the host runtime's stand-in library has recorded (the driver reports a port
    // it cannot open there); 0 when no such library is loaded.
    int HostMessageCount() const;
    // The recorded message at `index` (0 is the first), or an empty text.
    std::string HostMessage(int index) const;

private:
    void* FindSymbol(const char* name) const;

    void* Handle = nullptr;
    DyxEntry EntryPoint = nullptr;
};

// The library a tool loads when none is named, the first of these that is there: the one the build
// made (a development build); for a release build on Linux, the library where the release puts it
// relative to the running executable (../lib/.../DYXWNKV.so.MAJOR from bin/), then the installed
// one; else the library's file name (DYXWNKV.so, DYXWNKV.dll) in the directory of the executable.
std::string DefaultLibraryPath();

} // namespace client

#endif
