// Preloaded into the filter by a test: libmilter's smfi_opensocket fails
// as it does for a socket it cannot open, so that every worker ends at
// once with status 69, while the supervisor holds a socket that works.
#include <libmilter/mfapi.h>

#include <cerrno>

extern "C" int smfi_opensocket(bool) {
    errno = ENOENT;
    return MI_FAILURE;
}
