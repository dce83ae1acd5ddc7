// The milter callbacks the filter registers with libmilter.
#pragma once

#include <libmilter/mfapi.h>

// Rejects an MTA lacking a required action, attaches the session record (or the no-leading-space
// marker), and asks for headers only when reports or results removal need them.
sfsistat mlfi_negotiate(SMFICTX* ctx, unsigned long f0, unsigned long f1, unsigned long f2,
                        unsigned long f3, unsigned long* pf0, unsigned long* pf1,
                        unsigned long* pf2, unsigned long* pf3);
// Accepts peers unfiltered; otherwise makes any missing record and notes its authserv-id, host,
// address and internal flag.
sfsistat mlfi_connect(SMFICTX* ctx, char* hostname, _SOCK_ADDR* hostaddr);
sfsistat mlfi_envfrom(SMFICTX* ctx, char** argv);
sfsistat mlfi_envrcpt(SMFICTX* ctx, char** argv);
sfsistat mlfi_header(SMFICTX* ctx, char* name, char* value);
sfsistat mlfi_eom(SMFICTX* ctx);
// Frees the session's record, leaving null or the marker for a next session.
sfsistat mlfi_close(SMFICTX* ctx);
