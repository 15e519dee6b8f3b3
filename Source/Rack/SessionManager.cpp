#include "Rack/SessionManager.h"

#include "App/DiagnosticsPaths.h"

namespace ko
{
juce::File SessionManager::readLastOpenSessionMarker()
{
    const auto marker = DiagnosticsPaths::getLogDirectory().getChildFile ("last-open-session.txt");
    if (! marker.existsAsFile())
        return {};

    const auto path = marker.loadFileAsString().trim();
    if (! juce::File::isAbsolutePath (path))
        return {};

    const juce::File session (path);
    return session.existsAsFile() ? session : juce::File();
}
} // namespace ko
