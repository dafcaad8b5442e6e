/* The host library's call through which the KV serial driver reports: the one function the driver
 * imports from its host. A host that loads the driver supplies it; C and C++ compile this header.
 *
 * The driver makes one report on its own: a port that code 1 (open) could not open, with level 32, the
 * format "DYX%s : Fail to open %s", the driver's name and the port name. Nothing else is reported. */
#ifndef DYX_PUBLIC_HOST_LIBRARY_H
#define DYX_PUBLIC_HOST_LIBRARY_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* Windows: DYXWNKV.dll imports err by name from the host's TARNEL.DLL, C calling convention. */
int __cdecl err(int level, const char* format, ...);
#else
/* Linux: DYXWNKV.so imports TarnelErr from libtarnel.so: a host's own, loaded first or on the usual
 * library path, or else the stand-in in the dyxwnkv folder beside the driver (its RUNPATH is
 * $ORIGIN/dyxwnkv). The name differs from Windows because err is the C library's err(3),
 * which prints and ends the process. Formats the report as printf does and returns 0. It may be
 * called from several threads at once, one per channel. */
int TarnelErr(int level, const char* format, ...);
#endif

#ifdef __cplusplus
}
#endif

#endif
