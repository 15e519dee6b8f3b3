#pragma once

#include "Catalogue/PluginScanManager.h"
#include "Scanning/PluginScannerCoordinator.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace ko
{
/** What the validation probes of one catalogue manager share: the probe child, the lock
    that lets one probe at a time talk to it, the count of probes not yet finished, a
    cancelled flag and a way back to the manager.

    The manager and every probe job hold it by shared_ptr. A probe waits its turn for up to
    a whole probe's limit per probe ahead of it, so at quit some jobs are still queued or
    running when the manager goes; they find this state intact, and find `manager` null,
    which tells them the manager must not be touched. Every access to the manager happens
    with `managerGuard` held, after checking the pointer: the manager's destructor clears
    it under the same guard, so it never frees what a job is reading. */
struct PreflightProbes
{
    /** One probe talks to the child at a time; held for a job's whole exchange. */
    std::mutex probeLock;

    /** The probe child: made by the first probe and kept for the next ones. Used under
        probeLock; set and taken away under childLock as well, so that killChild() can
        reach it while a job waits on it. */
    std::unique_ptr<PluginScannerCoordinator> coordinator;
    std::mutex childLock;

    /** Set once by the manager's destructor: no job starts an exchange, or records a
        verdict, after it. */
    std::atomic<bool> cancelled { false };

    /** Jobs started and not yet finished (their completion is posted before they count
        down). */
    std::atomic<int> inFlight { 0 };

    std::mutex managerGuard;
    PluginScanManager* manager = nullptr; // guarded by managerGuard; null once the manager is gone

    /** Starts the probe child if there is none. Call with probeLock held. */
    void ensureCoordinator (const juce::File& executable);

    /** Kills and reaps the probe child, removing its pipes. Call with probeLock held. */
    void discardCoordinator();

    /** SIGKILLs the probe child without waiting for whoever uses it: the job waiting on it
        hears of the loss at once. Any thread. */
    void killChild();

    /** The manager destructor's share: cancels every probe, kills the child, waits a bounded
        time for the jobs (which end within moments once cancelled), cuts them off from the
        manager and saves the verdicts it holds. */
    static void shutDown (PluginScanManager& manager);
};
} // namespace ko
