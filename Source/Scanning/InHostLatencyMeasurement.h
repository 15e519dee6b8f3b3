#pragma once

namespace ko
{
class PluginScanManager;

/** Destroys the in-host batch's held shell instance, if any, under the fault guard and with
    the probe dead-man file naming it for as long as its destructor runs: a plugin that takes
    the host down while it is torn down is still skipped by the next batch. An instance whose
    destructor faults is abandoned. Message thread. */
void releaseHeldShellInstance (PluginScanManager& manager);
} // namespace ko
