/* A minimal TARNEL.DLL for the KV serial driver: the one function DYXWNKV.dll imports from its host,
 * err (C calling convention, plain name), as include/DyxHostLibrary.h declares it. A real host runtime
 * has a TARNEL.DLL of its own; this one shows what the driver needs from it, and lets a host of your own
 * load the driver before it has one. It writes each report as a line to the standard error.
 *
 * The driver reports one thing: a port that code 1 (open) could not open, at level 32, with the
 * format "DYX%s : Fail to open %s" (the driver's name and the port's).
 *
 * Build, from the folder of the release zip (include\ and examples\ side by side):
 *   MinGW-w64:  i686-w64-mingw32-gcc -std=c99 -O2 -shared -static-libgcc -Iinclude examples/TARNEL.c
 *                 examples/TARNEL.def -o TARNEL.DLL
 *   MSVC (x86): cl /nologo /O2 /LD /Iinclude examples\TARNEL.c /link /DEF:examples\TARNEL.def /OUT:TARNEL.DLL
 * Put TARNEL.DLL where Windows finds it for DYXWNKV.dll: in the host program's folder. */
#include <stdarg.h>
#include <stdio.h>

/* The declaration the driver was built against: the compiler holds this definition to it. */
#include "DyxHostLibrary.h"

int __cdecl err(int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    fprintf(stderr, "TARNEL err level %d: ", level);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    fflush(stderr);
    va_end(arguments);
    return 0;
}
