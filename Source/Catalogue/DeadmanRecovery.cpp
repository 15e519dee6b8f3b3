#include "Catalogue/DeadmanRecovery.h"

#include "App/DiagnosticsPaths.h"
#include "App/ProcessMode.h"
#include "Catalogue/PluginScanManager.h"

namespace ko
{
juce::String DeadmanRecovery::readIdentifier (const juce::File& file)
{
    return file.existsAsFile() ? file.loadFileAsString().trim() : juce::String();
}

void DeadmanRecovery::recover (PluginScanManager& m)
{
    const bool measureChild = gSettingsWritesSuppressed.load();

    // The probe dead-man file of this process (its pool id names it in a measure child).
    if (const auto probe = DiagnosticsPaths::getProbeDeadMansFile(); probe.existsAsFile())
    {
        const auto text = readIdentifier (probe);
        if (text.isNotEmpty())
        {
            m.appendLog ("RECOVERY: previous run crashed while probing '" + text
                         + "' - marking it an in-host crasher (skipped next measure)");
            const std::lock_guard<std::mutex> lock (m.listMutex);
            m.inHostProbeCrashers.insert (CatalogueListCodec::toKey (text.toLowerCase()));
        }
        probe.deleteFile();
        m.saveToProperties();
    }

    if (measureChild)
        return;

    bool found = false;
    {
        // appendLog takes logMutex inside listMutex: the documented lock order.
        const std::lock_guard<std::mutex> lock (m.listMutex);
        for (int n = 0; n < DiagnosticsPaths::numNumberedProbeDeadManFiles; ++n)
        {
            const auto numbered = DiagnosticsPaths::getNumberedProbeDeadManFile (n);
            if (! numbered.existsAsFile())
                continue;

            if (const auto text = readIdentifier (numbered); text.isNotEmpty())
            {
                m.inHostProbeCrashers.insert (CatalogueListCodec::toKey (text.toLowerCase()));
                m.appendLog ("RECOVERY: the host crashed measuring '" + text
                             + "' IN-HOST last run - it will be SKIPPED from now on (measured live on load). "
                               "Reset all to retry it.");
                found = true;
            }
            numbered.deleteFile();
        }
    }

    if (const auto scan = DiagnosticsPaths::getScanDeadMansFile(); scan.existsAsFile())
        scan.deleteFile();

    if (found)
        m.saveToProperties();
}
} // namespace ko
