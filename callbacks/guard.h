// Keeps exceptions out of libmilter: every callback body runs inside
// batv_guarded, which also pins the session's settings for it, and a
// failed allocation anywhere in it becomes a logged temporary failure.
// Steps whose allocation failure has a line of its own run inside
// batv_try_alloc.
#pragma once

#include <libmilter/mfapi.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "callbacks/context.h"
#include "callbacks/settings.h"
#include "logging/log.h"

// A record could not be allocated.
inline void batv_log_malloc_failure() {
    if (current_settings().Syslog) {
        batv_log(LOG_ERR, "malloc(): %s", std::strerror(ENOMEM));
    }
}

// A text could not be copied, before the message has a job id.
inline void batv_log_strdup_failure() {
    if (current_settings().Syslog) {
        batv_log(LOG_ERR, "strdup(): %s", std::strerror(ENOMEM));
    }
}

// A text of the message jobid could not be copied.
inline void batv_log_strdup_failure(const char* jobid) {
    if (current_settings().Syslog) {
        batv_log(LOG_ERR, "%s: strdup(): %s", jobid, std::strerror(ENOMEM));
    }
}

// Runs step and reports whether it got the memory it needed.
template <typename Step>
bool batv_try_alloc(Step&& step) noexcept {
    try {
        step();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The body of a callback, with exceptions turned into a logged temporary
// failure. The callbacks throw nothing but std::bad_alloc.
template <typename Body>
sfsistat batv_run_guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        batv_log_malloc_failure();
        return SMFIS_TEMPFAIL;
    }
}

// The settings of the session stay in force for all of its callbacks: the
// record its session holds, or, for a callback of a session that has none
// yet (negotiation, the connect of a later session on the same milter
// connection), the record published last, which the session record made in
// that callback then takes over.
template <typename Body>
sfsistat batv_guarded(SMFICTX* ctx, Body&& body) noexcept {
    const conn_ctx* cc = batv_conn(ctx);
    settings_pin pin(cc != nullptr ? &cc->cc_settings : nullptr);
    return batv_run_guarded(body);
}

// The same for close, which frees the session record and its hold on the
// record while the callback still reads it: the pin holds it too.
template <typename Body>
sfsistat batv_guarded_closing(SMFICTX* ctx, Body&& body) noexcept {
    const conn_ctx* cc = batv_conn(ctx);
    const std::shared_ptr<const settings_record> held =
        cc != nullptr ? cc->cc_settings : std::shared_ptr<const settings_record>();
    settings_pin pin(&held);
    return batv_run_guarded(body);
}
