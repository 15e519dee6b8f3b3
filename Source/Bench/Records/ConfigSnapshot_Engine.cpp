// The engine half of a configuration capture: what the running engine, the rack, the
// session manager and the tuning services report right now.

#include "Bench/Records/ConfigSnapshot.h"

#include "Engine/AudioEngine.h"
#include "Tuning/CoreReservationPolicy.h"
#include "Tuning/CpuTopology.h"
#include "Tuning/RealtimeWorkerPool.h"
#include "Tuning/SystemTuning.h"

namespace ko
{
// Copies plain values out of the engine so that fill needs no access to it. The fields are read
// one after another and no lock is taken, so a change made by another thread meanwhile can show in
// the later fields only.
ConfigSnapshot::EngineState ConfigSnapshot::readEngine (const AudioEngine& engine)
{
    EngineState s;
    const auto& rack = engine.rackEngine;

    if (auto* device = engine.deviceManager.getCurrentAudioDevice())
    {
        s.deviceOpen = true;
        // A driver that cannot count xruns reports -1 in JUCE, which becomes 0 here. Without an
        // open device the defaults of all three fields stay, and fill then writes them as unknown.
        s.xrunCount = juce::jmax (0, device->getXRunCount());
        // Only the number is kept, for comparison. It must not be turned back into a pointer,
        // since the device may be gone by then.
        s.deviceAddress = reinterpret_cast<std::uintptr_t> (device);
    }

    s.deviceLost = engine.deviceLost;
    s.driverName = engine.deviceManager.getCurrentAudioDeviceType();

    s.hybridTopology = CpuTopology::hasHybridTopology();
    s.l3Groups = CpuTopology::getNumL3Groups();

    // This mask is the one in force now, while the environment texts below are raw settings and
    // the plan is computed afresh. They are kept separately because they can differ.
    s.forcedHostMask = SystemTuning::reservedHostCoreMaskFlag().load (std::memory_order_acquire);
    s.forcedMaskEnv = juce::SystemStats::getEnvironmentVariable ("KO_FORCE_HOST_CORE_MASK", {});
    s.reserveUiCoreEnv = juce::SystemStats::getEnvironmentVariable ("KO_RESERVE_UI_CORE", {});
    const auto plan = CoreReservationPolicy::computeGuardedPlan (false);
    s.planApplicable = plan.applicable;
    s.planMask = plan.hostMask;
    s.planReason = plan.reason;

    s.audioCore = rack.audioCore;
    s.uiCore = rack.uiCore;

    // Each entry yields eight names, and a null channel yields eight empty ones. Skipping it would
    // shift the later channels to a lower index and so change the plugin set text.
    for (auto* channel : rack.channels)
    {
        std::array<juce::String, 8> names;
        for (int slot = 0; slot < 8; ++slot)
            names[(size_t) slot] = channel != nullptr ? channel->getSlotPluginName (slot) : juce::String();
        s.slotNames.push_back (std::move (names));
    }

    s.clickDetect = rack.discontinuityDetect.load (std::memory_order_acquire);
    s.diagnosticsActive = rack.detailTimingEnabled.load (std::memory_order_relaxed);
    s.lptEnabled = rack.lptEnabled.load (std::memory_order_relaxed);
    // The null test must come first, as the rack may have no tamer attached. The count on the next
    // line is read from the engine's own member.
    s.tamerActive = rack.backgroundTamer != nullptr && rack.backgroundTamer->isRunning();
    s.tamerCount = engine.backgroundTamer.getTamedCount();
    s.liveMode = engine.performanceMode.getMode() == PerformanceMode::Live;
    s.asyncLoadsPending = rack.pluginsLoading.load (std::memory_order_acquire);

    // Without a pool the fields keep their defaults, and `poolPresent` tells fill to write the
    // settings as unknown.
    if (const auto* pool = rack.workerPool.get())
    {
        s.poolPresent = true;
        s.poolThreads = pool->getNumWorkers();
        s.poolSpin = pool->getWorkerSpin();
        s.poolJoinSpin = pool->getJoinSpin();
        s.poolSticky = pool->isSticky();
        s.poolWakeSelective = pool->isWakeSelective();
        // Worker 0 exists only when the pool has at least one worker, so the count is tested
        // before its cap is asked for.
        s.poolFirstWorkerCap = pool->getNumWorkers() > 0 ? pool->getWorkerTaskCap (0) : 0;
        s.poolTelemetry = pool->isTelemetryOn();
    }

    const auto& sessions = engine.sessionManager;
    s.sessionDirty = sessions.dirty;
    s.sessionName = sessions.getSessionName();
    // A default File means that no session file is set. The empty path makes putSessionFile report
    // "no_session_file" without touching the disk.
    s.sessionPath = sessions.currentFile == juce::File() ? juce::String() : sessions.currentFile.getFullPathName();
    return s;
}

// Joins the two sources: the registry is read first, the engine state second, and fill turns both
// into keys. The same steps serve the start and the end of a window, so the two captures are
// comparable.
void ConfigSnapshot::capture (const AudioEngine& engine, Capture& capture, bool atWindowStart)
{
    // The registry read only looks at the device manager; it takes a mutable pointer
    // because the registry's other callers hold one.
    auto& deviceManager = const_cast<juce::AudioDeviceManager&> (engine.deviceManager);
    const auto snapshot = ResourceRegistry::readSnapshot (engine.settings, &deviceManager);
    fill (snapshot, readEngine (engine), capture, atWindowStart);
}
} // namespace ko
