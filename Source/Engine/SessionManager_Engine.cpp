/*
 * Lets a session manager be built from a whole audio engine, by delegating to the constructor that
 * takes its parts.
 */
#include "Session/SessionManager.h"

#include "Engine/AudioEngine.h"

namespace ko
{
// The parts are matched by position, so their order must follow EngineParts.
SessionManager::SessionManager (AudioEngine& engineToUse, juce::ApplicationProperties& settingsToUse)
    : SessionManager (EngineParts { engineToUse.rackEngine, engineToUse.snapshotManager, engineToUse.scanManager,
                                    engineToUse.performanceMode, engineToUse.deviceManager },
                      settingsToUse)
{
}
} // namespace ko
