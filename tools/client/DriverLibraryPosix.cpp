// dlopen-based loading of the driver library on Linux, for the tools.
#include "DriverLibrary.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace client {
namespace {

constexpr const char* kLibraryFileName = "DYXWNKV.so";

bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

} // namespace

DriverLibrary::~DriverLibrary() {
    if (Handle != nullptr) dlclose(Handle);
}

bool DriverLibrary::Load(const std::string& path, std::string& error) {
    // RTLD_GLOBAL puts the host runtime's library, which the driver links against, in the global
    // scope too, where the recorded messages are looked up.
    Handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (Handle == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "cannot load " + path;
        if (!FileExists(path)) error += std::string("; ") + kNameTheLibraryHint;
        return false;
    }
    EntryPoint = reinterpret_cast<DyxEntry>(dlsym(Handle, "DyxMain"));
    if (EntryPoint == nullptr) {
        error = path + " does not export DyxMain";
        return false;
    }
    return true;
}

std::string DriverLibrary::LoadedPath() const {
    if (Handle == nullptr || EntryPoint == nullptr) return "";
    // The loader's own record of the file: the path it opened, made absolute with links resolved.
    struct link_map* map = nullptr;
    if (dlinfo(Handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return "";
    char resolved[PATH_MAX];
    return realpath(map->l_name, resolved) != nullptr ? resolved : map->l_name;
}

void* DriverLibrary::FindSymbol(const char* name) const {
    void* symbol = Handle != nullptr ? dlsym(Handle, name) : nullptr;
    return symbol != nullptr ? symbol : dlsym(RTLD_DEFAULT, name);
}

std::string DefaultLibraryPath() {
#ifdef DYX_DEFAULT_LIBRARY
    if (FileExists(DYX_DEFAULT_LIBRARY)) return DYX_DEFAULT_LIBRARY;
#endif
    char executable[4096];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) return kLibraryFileName;
    std::string directory(executable, static_cast<std::size_t>(length));
    directory.resize(directory.rfind('/') + 1);
#ifdef DYX_RELATIVE_LIBRARY
    // An unpacked or installed release: the library where the release put it relative to the program
    // (bin/ and lib/...), so that a tree unpacked anywhere runs without naming it.
    if (FileExists(directory + DYX_RELATIVE_LIBRARY)) return directory + DYX_RELATIVE_LIBRARY;
#endif
#ifdef DYX_INSTALLED_LIBRARY
    if (FileExists(DYX_INSTALLED_LIBRARY)) return DYX_INSTALLED_LIBRARY;
#endif
    return directory + kLibraryFileName;
}

} // namespace client
