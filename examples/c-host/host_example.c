/* An example host in C for the KV serial driver, built outside this repository against the installed
 * driver: it links DYXWNKV (-ldyxwnkv on Linux, an import library of DYXWNKV.dll on Windows) and
 * calls DyxMain as a host runtime does: describe, open, link handshake, read, write, read back, close.
 *
 * Usage: dyx_example_host PORT [none|odd|even] [ADDRESS]
 *   PORT     a serial port: COM1 on Windows; on Linux a device under /dev such as ttyS0 or /dev/ttyUSB0
 *            (at most 11 characters once /dev/ is taken off)
 *   parity   the line's parity (default: the driver's own, even); a pseudo-terminal needs none
 *   ADDRESS  a data memory word to read, write and read back (default DM$0100)
 * Exit status 0 when every step gives the expected result, 1 otherwise, 64 on a usage error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <DyxDriver.h>
#include <DyxVersion.h>

/* The driver's version this host is written for, checked when it is compiled: 7.0.0 or later. */
#if !DYX_VERSION_CHECK(7, 0, 0)
#error "this host needs the KV serial driver 7.0.0 or later (DyxVersion.h)"
#endif

static const char* const kResultWords[] = {"done", "refused", "communication failed"};

/* DyxMain through the pointer type of the header, as a host that loads the library at run time would
 * hold it; here it points at the function the linker resolved. */
static const DyxMainFunction kEntry = DyxMain;

static const char* ResultWord(uint32_t result) {
    return result < sizeof kResultWords / sizeof kResultWords[0] ? kResultWords[result] : "unknown result";
}

static uint32_t Call(uint32_t functionCode, ChannelState* state, void* params) {
    DriverRequest request;
    memset(&request, 0, sizeof request);
    request.State = state;
    request.FunctionCode = functionCode;
    request.Params = params;
    return kEntry(&request);
}

static int Step(const char* what, uint32_t result) {
    printf("%-28s %s\n", what, ResultWord(result));
    return result == DYX_DONE;
}

static uint32_t ReadWord(ChannelState* state, const char* address, uint16_t* value) {
    ItemValue item;
    ItemParams params;
    memset(&item, 0, sizeof item);
    memset(&params, 0, sizeof params);
    params.AddressText = address;
    params.DataType = DYX_WORD_ITEM;
    params.Item = &item;
    const uint32_t result = Call(DYX_READ_ITEM, state, &params);
    *value = item.Value;
    return result;
}

static uint32_t WriteWord(ChannelState* state, const char* address, uint16_t value) {
    ItemValue item;
    ItemParams params;
    memset(&item, 0, sizeof item);
    memset(&params, 0, sizeof params);
    item.Value = value;
    params.AddressText = address;
    params.DataType = DYX_WORD_ITEM;
    params.Item = &item;
    return Call(DYX_WRITE_ITEM, state, &params);
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s PORT [none|odd|even] [ADDRESS]\n", argv[0]);
        return 64;
    }
    const char* port = strncmp(argv[1], "/dev/", 5) == 0 ? argv[1] + 5 : argv[1];
    const char* address = argc > 3 ? argv[3] : "DM$0100";

    DriverDescription description;
    memset(&description, 0, sizeof description);
    if (!Step("describe", Call(DYX_DESCRIBE_DRIVER, NULL, &description))) return 1;
    printf("  driver %s, version %s, %u bytes a channel, %u baud\n", description.DriverName, DYX_VERSION_STRING,
           (unsigned)description.StateSize, (unsigned)description.DefaultSerialParams.Baud);

    OpenParams open;
    memset(&open, 0, sizeof open);
    if (strlen(port) >= sizeof open.PortName) {
        fprintf(stderr, "%s: the port name %s is longer than %u characters\n", argv[0], port,
                (unsigned)sizeof open.PortName - 1);
        return 64;
    }
    strcpy(open.PortName, port);
    open.PortEnabled = 1;
    open.ReadTimeout = 50; /* 10 ms units: half a second a read call */
    open.SerialParams = description.DefaultSerialParams;
    if (argc > 2) {
        const char* const parities[] = {"none", "odd", "even"};
        unsigned code = 0;
        while (code < 3 && strcmp(argv[2], parities[code]) != 0) ++code;
        if (code == 3) {
            fprintf(stderr, "%s: parity must be none, odd or even, not %s\n", argv[0], argv[2]);
            return 64;
        }
        open.SerialParams.ParityCode = (uint16_t)code;
    }

    /* The host owns each channel's state: StateSize bytes, zero-filled before the first call. */
    ChannelState* state = (ChannelState*)calloc(1, description.StateSize);
    if (state == NULL) return 1;
    int ok = Step("open", Call(DYX_OPEN_CHANNEL, state, &open));
    ok = ok && Step("link handshake", Call(DYX_OPEN_LINK, state, NULL));

    uint16_t before = 0;
    uint16_t after = 0;
    const uint16_t written = 4321;
    if (ok) {
        ok = Step("read", ReadWord(state, address, &before));
        if (ok) printf("  %s = %u\n", address, (unsigned)before);
    }
    if (ok) {
        ok = Step("write", WriteWord(state, address, written));
        if (ok) printf("  %s <- %u\n", address, (unsigned)written);
    }
    if (ok) {
        ok = Step("read back", ReadWord(state, address, &after));
        if (ok) printf("  %s = %u\n", address, (unsigned)after);
        if (ok && after != written) {
            printf("  the value read back is %u, not the %u written\n", (unsigned)after, (unsigned)written);
            ok = 0;
        }
    }
    if (!Step("close", Call(DYX_CLOSE_CHANNEL, state, NULL))) ok = 0;
    free(state);
    printf("%s\n", ok ? "all steps done" : "a step failed");
    return ok ? 0 : 1;
}
