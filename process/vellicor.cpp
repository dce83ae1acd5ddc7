// Start-up of the filter: settings, key, lists, privileges, syslog,
// registration with libmilter, detaching, the PID file and the main loop.
#include "process/vellicor.h"

#include <libmilter/mfapi.h>
#include <signal.h>
#include <sys/types.h>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "callbacks/callbacks.h"
#include "callbacks/settings.h"
#include "config/config.h"
#include "lists/lists.h"
#include "logging/log.h"
#include "process/config_stage.h"
#include "process/listen.h"
#include "process/load.h"
#include "process/notify.h"
#include "process/options.h"
#include "process/reload.h"
#include "process/socket.h"
#include "process/startup.h"
#include "process/supervisor.h"

namespace {

// Registered exactly as stored. The quarantine and header-change
// capabilities are not asked for here; negotiation requests quarantine when
// Quarantine is set or unsigned bounce reports are acted on, header changes
// when Authentication-Results headers are removed, and the header step for
// either of the latter two.
smfiDesc registration = {
    const_cast<char*>(product_name),
    SMFI_VERSION,
    SMFIF_ADDHDRS | SMFIF_ADDRCPT | SMFIF_DELRCPT | SMFIF_CHGFROM,
    mlfi_connect,
    nullptr,  // xxfi_helo
    mlfi_envfrom,
    mlfi_envrcpt,
    mlfi_header,
    nullptr,  // xxfi_eoh
    nullptr,  // xxfi_body
    mlfi_eom,
    nullptr,  // xxfi_abort
    mlfi_close,
    nullptr,  // xxfi_unknown
    nullptr,  // xxfi_data
    mlfi_negotiate,
};
static_assert((SMFIF_ADDHDRS | SMFIF_ADDRCPT | SMFIF_DELRCPT | SMFIF_CHGFROM) == 0x4d);

const char* prog() {
    return settings.progname.c_str();
}

// Both on standard error and, when logging, in the system log.
void report_failure(const char* call) {
    if (settings.Syslog) {
        batv_log(LOG_ERR, "%s failed", call);
    }
    std::fprintf(stderr, "%s: %s failed\n", prog(), call);
}

// Both on standard error and, when logging, in the system log.
void report_socket_failure(const std::string& text) {
    if (settings.Syslog) {
        batv_log(LOG_ERR, "%s", text.c_str());
    }
    std::fprintf(stderr, "%s: %s\n", prog(), text.c_str());
}

// The socket this process serves: opened before the supervisor takes over,
// so that it outlives every worker.
milter_socket serving;

// Everything up to the point where the process is ready to serve: on
// failure the exit status.
std::optional<int> prepare(int argc, char** argv) {
    batv_init_settings(argc > 0 ? argv[0] : nullptr);
    if (auto status = batv_open_standard_descriptors()) {
        return status;
    }

    // A reload request that comes during start-up waits for the thread
    // that serves it, instead of ending the process. The executable blocks
    // it before main already; this keeps it so for any other caller.
    batv_block_reload_signal();

    if (auto status = batv_parse_options(argc, argv)) {
        return status;
    }
    batv_save_command_line();
    if (settings.config_file) {
        if (auto status = batv_config_stage()) {
            return status;
        }
    }
    // A reload reads again only what start-up read from standard input.
    config_close_stdin();

    // Core dumps are left as the system has them.
    if (settings.EnableCoredumps) {
        if (settings.Syslog) {
            batv_log(LOG_WARNING, "can't enable coredumps; continuing");
        }
        std::fprintf(stderr, "%s: can't enable coredumps; continuing\n", prog());
    }

    if (auto status = batv_complete_settings()) {
        return status;
    }

    // From here on relative paths are relative to BaseDirectory.
    if (settings.BaseDirectory) {
        if (auto status = batv_change_directory(*settings.BaseDirectory)) {
            return status;
        }
    }
    if (auto status = batv_load_files(settings)) {
        return status;
    }

    // After the key and the lists, which need only be readable by the
    // starting user.
    if (settings.UserID) {
        if (auto status = batv_switch_user(*settings.UserID)) {
            return status;
        }
    }

    if (auto status = batv_check_facility(settings)) {
        return status;
    }
    if (settings.Syslog) {
        batv_openlog(settings.SyslogFacility);
    }
    batv_log_startup_warnings();

    // The socket is open, and any socket error reported, before the
    // process detaches or the supervisor takes over; the supervisor keeps
    // it open for every worker, so that connections wait in its backlog
    // while a worker is restarted instead of being refused.
    if (auto failure = batv_open_milter_socket(settings.Socket, serving)) {
        report_socket_failure(failure->message);
        return failure->status;
    }

    // AutoRestart: the supervisor takes over here and comes back only in a
    // worker process. The steps below that belong to the supervisor with
    // auto-restart (the fork-and-exit, the redirection, the PID file) skip
    // themselves in the worker.
    if (settings.AutoRestart) {
        if (auto status = batv_supervise()) {
            return status;
        }
    }

    if (smfi_register(registration) != MI_SUCCESS) {
        report_failure("smfi_register()");
        return EX_UNAVAILABLE;
    }
    // libmilter serves the descriptor opened above.
    smfi_setconn(const_cast<char*>(serving.libmilter_spec.c_str()));
    errno = 0;
    if (smfi_opensocket(true) != MI_SUCCESS) {
        std::string text = serving.description + ": smfi_opensocket() failed";
        if (errno != 0) {
            text += ": ";
            text += std::strerror(errno);
        }
        report_socket_failure(text);
        return EX_UNAVAILABLE;
    }
    return std::nullopt;
}

// The process that serves, from the fork-and-exit to the end of the main
// loop.
int serve(int argc, char** argv) {
    // The socket is open, so the starting process has reported any socket
    // error before it detaches.
    if (settings.Background && !settings.AutoRestart) {
        pid_t pid = fork();
        if (pid < 0) {
            int error = errno;
            std::fprintf(stderr, "%s: fork(): %s\n", prog(), std::strerror(error));
            if (settings.Syslog) {
                batv_log(LOG_ERR, "fork(): %s", std::strerror(error));
            }
            return EX_OSERR;
        }
        if (pid > 0) {
            // The child serves the socket and removes it at its end.
            batv_forget_socket_file();
            return EX_OK;
        }
    }
    setsid();
    if (!settings.Background && !settings.AutoRestart) {
        batv_redirect_to_devnull();
    }

    // Removed at the end only when this process wrote it.
    const bool own_pidfile =
        settings.PidFile && !settings.AutoRestart && batv_write_pidfile(*settings.PidFile);
    if (settings.Syslog) {
        batv_log(LOG_INFO, "%s v%s starting (%s)", product_name, product_version,
                 batv_argument_text(argc, argv).c_str());
        // A Socket setting that names the passed socket's own path is
        // not worth a remark.
        const std::optional<std::string> configured_path =
            settings.Socket ? batv_socket_path(*settings.Socket) : std::nullopt;
        const bool same_socket = configured_path && serving.address == "unix:" + *configured_path;
        if (serving.from_systemd && settings.Socket && !same_socket) {
            batv_log(LOG_INFO, "listening on %s; Socket %s is not used",
                     serving.description.c_str(), settings.Socket->c_str());
        } else {
            batv_log(LOG_INFO, "listening on %s", serving.description.c_str());
        }
    }

    // The termination signals are taken by the reload thread alone (and by
    // libmilter's signal thread, created after it): a signal that comes
    // now waits for it instead of ending the process.
    sigset_t termination;
    sigemptyset(&termination);
    for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
        sigaddset(&termination, sig);
    }
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    reload_thread reloader;
    status_reporter status;
    batv_serving_thread();
    batv_notify("READY=1");
    int result = smfi_main();
    // libmilter has closed the listening descriptor.
    batv_listener_closed();
    reloader.stop();
    // The reload thread named the signal; a stop it did not see is logged
    // here.
    if (reloader.stop_signal() == 0) {
        batv_notify("STOPPING=1");
        if (current_settings().Syslog) {
            batv_log(LOG_INFO, "%s v%s stopping", product_name, product_version);
        }
    }
    status.stop();

    if (own_pidfile) {
        unlink(settings.PidFile->c_str());
    }
    return result == MI_FAILURE ? 255 : result;
}

}  // namespace

int vellicor_main(int argc, char** argv) {
    std::optional<int> status = prepare(argc, argv);
    const int result = status ? *status : serve(argc, argv);
    // Only the process that serves the socket it created still owns it
    // here: a supervisor at its end, or the filter alone.
    batv_remove_socket_file();
    return result;
}
