#pragma once

// The programs hold passwords, one-time-code secrets and session tokens in plain text; a core file
// or a debugger of the same user would read them all.

namespace tirko {

// Called first thing in main: makes the process non-dumpable (no core file, no attaching by other
// processes of the user) and lowers the core size limit to zero for good, so that the programs it
// starts, which the kernel makes dumpable again when they run, write none either.
// TIRKO_ALLOW_CORE_DUMPS=1 leaves both as they are, for debugging a crash. Returns whether the
// process is kept out of core dumps.
bool keepSecretsOutOfCoreDumps();

}  // namespace tirko
