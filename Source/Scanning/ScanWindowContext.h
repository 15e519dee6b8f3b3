#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace ko
{
/** For the length of one scanner-child request, a small visible window, so that a
    plugin's licence engine, which may only show its prompts from a visible application,
    can talk to the user. Shown only when asked and when an X display exists; otherwise
    the context does nothing. Message thread only. */
class ScanWindowContext
{
public:
    explicit ScanWindowContext (bool showWindow);
    ~ScanWindowContext();

    bool isShowingWindow() const noexcept { return window != nullptr; }

    /** Whether this process can show a window at all. */
    static bool displayAvailable();

    static constexpr const char* windowTitle = "KO Stagebay - verificando licencias...";

private:
    class LicenceContextWindow;
    std::unique_ptr<LicenceContextWindow> window;

    JUCE_DECLARE_NON_COPYABLE (ScanWindowContext)
};
} // namespace ko
