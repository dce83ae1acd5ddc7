// A milter that does nothing, as the yardstick for the daemon's throughput:
// it registers the same actions and callbacks as vellicor, negotiates the
// same protocol steps, and answers every callback with SMFIS_CONTINUE.
// Whatever the benchmark measures for it is the cost of libmilter, the
// socket and the load client; the daemon's figures above that are its own.
//
// With -c it also asks for as many changes at end of message as the daemon
// makes on the benchmark's two paths, with fixed texts and no work to find
// them: a sender change for a client named "localhost", a recipient
// deleted and one added for any other. That separates what the changes
// cost in the protocol from what the daemon spends deciding on them.
//
// With -H it takes the header step as the daemon does when UnsignedBounces
// is not `deliver': it registers a header callback, does not ask the MTA
// to leave the headers out, asks for no reply per header (SMFIP_NR_HDR)
// and for the quarantine action. The callback looks at nothing and
// answers SMFIS_NOREPLY, so what the benchmark measures for it above the
// plain no-op is the price of the header step itself. An MTA that cannot
// do without a reply per header gets no headers from it.
//
// With -A it takes the header step as the daemon does in header mode (or
// with RemoveARAll or RemoveARFrom): the same negotiation as -H, but asking
// for the header change action in place of the quarantine. With -A -c the
// changes for a client other than "localhost" are those of header mode on
// a message whose second Authentication-Results header is forged: that
// header removed, a result inserted at the top, a recipient deleted and
// one added.
//
//   noop_milter -p unix:/path/to/socket [-c] [-H] [-A]
#include <libmilter/mfapi.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool make_changes = false;
bool take_headers = false;
bool header_mode = false;

constexpr unsigned long registered_actions =
    SMFIF_ADDHDRS | SMFIF_ADDRCPT | SMFIF_DELRCPT | SMFIF_CHGFROM;

// The steps the filter has no callback for, which the MTA may leave out.
constexpr unsigned long unwanted_steps =
    SMFIP_NOHELO | SMFIP_NOBODY | SMFIP_NOHDRS | SMFIP_NOEOH | SMFIP_NOUNKNOWN | SMFIP_NODATA;

// The private data that marks a connection from "localhost": only its
// address is used, nothing is allocated.
char internal_marker;

sfsistat noop_negotiate(SMFICTX*, unsigned long f0, unsigned long f1, unsigned long, unsigned long,
                        unsigned long* pf0, unsigned long* pf1, unsigned long* pf2,
                        unsigned long* pf3) {
    *pf0 = registered_actions;
    *pf1 = (f1 & unwanted_steps) | (f1 & SMFIP_HDR_LEADSPC);
    if ((take_headers || header_mode) && (f1 & SMFIP_NR_HDR) != 0) {
        *pf0 |= f0 & ((take_headers ? SMFIF_QUARANTINE : 0) | (header_mode ? SMFIF_CHGHDRS : 0));
        *pf1 = (*pf1 & ~SMFIP_NOHDRS) | SMFIP_NR_HDR;
    }
    *pf2 = 0;
    *pf3 = 0;
    return SMFIS_CONTINUE;
}

sfsistat noop_connect(SMFICTX* ctx, char* host, _SOCK_ADDR*) {
    if (make_changes && host != nullptr && std::strcmp(host, "localhost") == 0) {
        smfi_setpriv(ctx, &internal_marker);
    }
    return SMFIS_CONTINUE;
}
sfsistat noop_envfrom(SMFICTX*, char**) {
    return SMFIS_CONTINUE;
}
sfsistat noop_envrcpt(SMFICTX*, char**) {
    return SMFIS_CONTINUE;
}
// Called only where no reply per header was agreed.
sfsistat noop_header(SMFICTX*, char*, char*) {
    return SMFIS_NOREPLY;
}
sfsistat noop_eom(SMFICTX* ctx) {
    if (!make_changes) {
        return SMFIS_CONTINUE;
    }
    if (smfi_getpriv(ctx) == &internal_marker) {
        smfi_chgfrom(ctx, const_cast<char*>("prvs=0000000000=user@example.com"),
                     const_cast<char*>("SIZE=4096 BODY=8BITMIME"));
    } else {
        if (header_mode) {
            smfi_chgheader(ctx, const_cast<char*>("Authentication-Results"), 2, nullptr);
            smfi_insheader(
                ctx, 1, const_cast<char*>("Authentication-Results"),
                const_cast<char*>(
                    " mx.example.org; x-batv=pass smtp.rcpt=prvs=0000000000=user@example.com"));
        }
        smfi_delrcpt(ctx, const_cast<char*>("prvs=0000000000=user@example.com"));
        smfi_addrcpt(ctx, const_cast<char*>("user@example.com"));
    }
    return SMFIS_CONTINUE;
}
sfsistat noop_close(SMFICTX* ctx) {
    smfi_setpriv(ctx, nullptr);
    return SMFIS_CONTINUE;
}

struct smfiDesc noop_desc = {
    const_cast<char*>("noop"),
    SMFI_VERSION,
    registered_actions,
    noop_connect,
    nullptr,  // helo
    noop_envfrom,
    noop_envrcpt,
    nullptr,  // header, with -H or -A noop_header
    nullptr,  // eoh
    nullptr,  // body
    noop_eom,
    nullptr,  // abort
    noop_close,
    nullptr,  // unknown
    nullptr,  // data
    noop_negotiate,
};

}  // namespace

int main(int argc, char** argv) {
    std::string socket;
    int c;
    while ((c = getopt(argc, argv, "cHAp:")) != -1) {
        if (c == 'c') {
            make_changes = true;
        } else if (c == 'H') {
            take_headers = true;
        } else if (c == 'A') {
            header_mode = true;
        } else if (c == 'p') {
            socket = optarg;
        } else {
            std::fprintf(stderr, "usage: %s -p socket [-c] [-H] [-A]\n", argv[0]);
            return 64;
        }
    }
    if (socket.empty()) {
        std::fprintf(stderr, "usage: %s -p socket [-c] [-H] [-A]\n", argv[0]);
        return 64;
    }
    if (take_headers || header_mode) {
        noop_desc.xxfi_header = noop_header;
    }
    if (smfi_register(noop_desc) != MI_SUCCESS) {
        std::fprintf(stderr, "%s: smfi_register() failed\n", argv[0]);
        return 69;
    }
    smfi_setconn(socket.data());
    if (smfi_opensocket(true) != MI_SUCCESS) {
        std::fprintf(stderr, "%s: smfi_opensocket() failed\n", argv[0]);
        return 69;
    }
    // The daemon starts a session of its own before it serves, and so does
    // this filter: with the kernel's autogroup scheduling a session is a
    // scheduling group of its own, and a filter left in the load client's
    // group shares the CPUs with it differently (on two cores that alone
    // moved the throughput by a third).
    setsid();
    return smfi_main() == MI_SUCCESS ? 0 : 255;
}
