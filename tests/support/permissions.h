// File permissions that hold for the test, also when it runs as root (as in many containers).
#pragma once

namespace cvn::test {

// Drops the capabilities that let root read, write and enter anything (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH) from this process and from every program it starts afterwards, so that a
// read-only folder is read-only for the test and for the launcher runs it makes. Changes
// nothing for an ordinary user. For the rest of the process: call it in a suite's set-up.
void ObeyFilePermissions();

}  // namespace cvn::test
