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

    // Loads the library at `path` and finds DyxMain. Returns false with the loader's reason in `error`
    // (for a file that is not there, with the hint to name the library with --library); the library
    // stays loaded until the object goes.
    bool Load(const std::string& path, std::string& error);

    // DyxMain of the loaded library; null before a successful Load.
    DyxEntry Entry() const { return EntryPoint; }

    // The file the library was loaded from, as the system's loader has it, made absolute with links
    // resolved on Linux (/usr/lib/x86_64-linux-gnu/DYXWNKV.so.7.0.0, C:\dyx\DYXWNKV.dll); empty
    // before a successful Load.
    std::string LoadedPath() const;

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

// The library a tool loads when none is named, the first of these that is there:
//   Linux    the one the build made (a development build); for a release build (DYX_PACKAGE), the
//            library where the release puts it relative to the running program (bin/../lib/<multiarch>/
//            DYXWNKV.so.MAJOR: an unpacked .tar.gz uses its own library whatever is installed), then the
//            installed one (/usr/lib/<multiarch>/DYXWNKV.so.MAJOR); then DYXWNKV.so beside the program
//   Windows  ..\DYXWNKV.dll from the program's folder (the zip's tools\dyx_host.exe finds the zip's
//            DLL), then DYXWNKV.dll beside the program
// When none is there, the last one, whose loading fails with the hint to name the library.
std::string DefaultLibraryPath();

// What a tool adds to the loader's reason when the library it was given is not there.
constexpr const char* kNameTheLibraryHint = "name the driver library with --library PATH";

} // namespace client

#endif
