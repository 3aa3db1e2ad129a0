#include "server_wait.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

namespace mivo::test {

void adoptServers() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

bool waitForServers() {
    timespec pause{0, 10 * 1000 * 1000};
    for (int i = 0; i < 1000; ++i) {
        pid_t pid;
        while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {}
        if (pid < 0 && errno == ECHILD) return true;
        nanosleep(&pause, nullptr);
    }
    return false;
}

namespace {
__attribute__((constructor)) void adoptAtStart() {
    adoptServers();
}
}  // namespace

}  // namespace mivo::test
