// The recording servers the client starts for a test process. They leave their first process
// at once and run on as orphans; this process takes them in (a child subreaper), so a test can
// wait for every recording it stopped to be finished, and its log lines to be written.
#pragma once

namespace mivo::test {

// Makes this process the one orphaned servers are handed to. Done for every test binary that
// links this file, before main.
void adoptServers();

// Waits until every server this process took in has ended (10 s at most). False on timeout.
bool waitForServers();

}  // namespace mivo::test
