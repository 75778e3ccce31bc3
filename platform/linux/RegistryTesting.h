// Test hooks of the configuration store: conditions a test running as root
// cannot otherwise make (an unwritable hive, a hash algorithm that is not
// there) and a short busy time-out so a locked hive answers quickly.
#pragma once

namespace platform::testing {

// Open every hive read-only from now on, as when the process lacks write
// rights on the file. Cached connections are reopened on their next use.
void setRegistryReadOnly(bool readOnly);

// How long a call waits for a hive locked by another connection before it
// answers ERROR_BUSY; a negative value restores the default (5 s).
void setRegistryBusyTimeoutMs(int ms);

// Make sha256() and/or sha1() fail with ERROR_NOT_SUPPORTED, as when the
// crypto library lacks the algorithm.
void setHashFailures(bool sha256Fails, bool sha1Fails);

} // namespace platform::testing
