/* A host linked as Microsoft's linker links one, for the package tests: compiled by clang for
 * i686-pc-windows-msvc and linked by lld-link against the release zip's DYXWNKV.lib and nothing else
 * (no C runtime; kernel32.lib is made by the test), it calls DyxMain through the header's stdcall
 * declaration (_DyxMain@4), which the import library must resolve to the DLL's export DyxMain.
 *   describe: done, driver <name>
 * is its output under Wine; its exit status is DyxMain's result. */
#include <DyxDriver.h>
#include <DyxVersion.h>

#if !DYX_VERSION_CHECK(7, 0, 0)
#error "needs the KV serial driver 7.0.0 or later"
#endif

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long handle);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* buffer, unsigned long count,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

/* The compiler may call memset to clear a record; there is no C runtime to take it from. */
void* memset(void* destination, int value, size_t count) {
    unsigned char* byte = (unsigned char*)destination;
    while (count-- > 0) *byte++ = (unsigned char)value;
    return destination;
}

static void Print(const char* text) {
    unsigned long length = 0;
    unsigned long written = 0;
    while (text[length] != '\0') ++length;
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

void Start(void) {
    DriverDescription description;
    DriverRequest request;
    memset(&description, 0, sizeof description);
    memset(&request, 0, sizeof request);
    request.FunctionCode = DYX_DESCRIBE_DRIVER;
    request.Params = &description;
    const uint32_t result = DyxMain(&request);
    Print("describe: ");
    Print(result == DYX_DONE ? "done, driver " : "failed");
    if (result == DYX_DONE && description.DriverName != 0) Print(description.DriverName);
    Print("\n");
    ExitProcess(result);
}
