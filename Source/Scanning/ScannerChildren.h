#pragma once

#include <juce_core/juce_core.h>

#include <set>

namespace ko
{
/** The live children of this process that run the scanner executable (this executable,
    or childExecutable when given). Zombies are not counted; 0 when /proc cannot be read. */
int countAliveScannerChildren (const juce::File& childExecutable = {});

/** SIGKILLs every live child of this process that runs the scanner executable, except the
    ids in keep and the child of any coordinator that still exists (a preflight probe, a
    pool of another pass): those have an owner that ends them. Reaps what it killed.
    Answers the number of processes killed. */
int killOrphanScannerWorkers (const std::set<unsigned long>& keep, const juce::File& childExecutable = {});
} // namespace ko
