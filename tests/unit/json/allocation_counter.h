// Counts the calls of the global operator new between start and stop, to show what a piece of
// code allocates. Replaces operator new for the whole test program.
#pragma once

namespace testsupport {

void startCountingAllocations();
long stopCountingAllocations();  // the count since the start

}  // namespace testsupport
