// LoadLibrary-based loading of the driver DLL on Windows, for the tools.
#include "DriverLibrary.h"

#include <windows.h>

namespace client {
namespace {

constexpr const char* kLibraryFileName = "DYXWNKV.dll";
constexpr const char* kHostLibraryName = "TARNEL.DLL";

} // namespace

DriverLibrary::~DriverLibrary() {
    if (Handle != nullptr) FreeLibrary(static_cast<HMODULE>(Handle));
}

bool DriverLibrary::Load(const std::string& path, std::string& error) {
    Handle = LoadLibraryA(path.c_str());
    if (Handle == nullptr) {
        const DWORD code = GetLastError();
        // "The specified module could not be found" for a library that is there means one it imports
        // is missing: for the driver, that is the host runtime's library.
        if (code == ERROR_MOD_NOT_FOUND && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
            error = path + " needs " + kHostLibraryName +
                    ", the host runtime's library, which was found neither beside it nor on the PATH";
            return false;
        }
        char text[512] = {};
        const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                            0, text, sizeof text, nullptr);
        std::string message(text, length);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
            message.pop_back();
        }
        error = message + " (Windows error " + std::to_string(code) + ")";
        if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            error += std::string("; ") + kNameTheLibraryHint;
        return false;
    }
    // Through the generic function pointer type, which converts to any other without complaint.
    const auto symbol = reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(Handle), "DyxMain"));
    EntryPoint = reinterpret_cast<DyxEntry>(symbol);
    if (EntryPoint == nullptr) {
        error = path + " does not export DyxMain";
        return false;
    }
    return true;
}

std::string DriverLibrary::LoadedPath() const {
    if (Handle == nullptr || EntryPoint == nullptr) return "";
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(static_cast<HMODULE>(Handle), path, sizeof path);
    return length > 0 && length < sizeof path ? std::string(path, length) : "";
}

// The recording functions live in the host library the driver imports, loaded with it.
void* DriverLibrary::FindSymbol(const char* name) const {
    HMODULE hostLibrary = GetModuleHandleA(kHostLibraryName);
    return hostLibrary != nullptr
               ? reinterpret_cast<void*>(reinterpret_cast<void (*)()>(GetProcAddress(hostLibrary, name)))
               : nullptr;
}

std::string DefaultLibraryPath() {
    char executable[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, executable, sizeof executable);
    if (length == 0 || length >= sizeof executable) return kLibraryFileName;
    std::string directory(executable, length);
    directory.resize(directory.find_last_of("\\/") + 1);
    // The release zip keeps the DLL at its top and the tools in tools\: the DLL above the program
    // first, then one beside it (a folder that holds both). The program's own folder is where Windows
    // looks first for the DLL's imports, so the stand-in TARNEL.DLL beside the program is found.
    for (const std::string& candidate : {directory + "..\\" + kLibraryFileName, directory + kLibraryFileName}) {
        char full[MAX_PATH];
        const DWORD fullLength = GetFullPathNameA(candidate.c_str(), sizeof full, full, nullptr);
        const std::string path = fullLength > 0 && fullLength < sizeof full ? std::string(full, fullLength) : candidate;
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return path;
    }
    return directory + kLibraryFileName;
}

} // namespace client
