#include "Foundation/AppLog.h"

#include "Foundation/DiagnosticsPaths.h"

#include <iostream>
#include <limits>

namespace ko::AppLog
{
void trimToTail (const juce::File& log, juce::int64 maxBytes)
{
    const auto size = log.getSize();
    if (size <= maxBytes)
        return;

    juce::TemporaryFile temp (log);
    {
        juce::FileInputStream in (log);
        juce::FileOutputStream out (temp.getFile());
        if (! in.openedOk() || ! out.openedOk())
            return;

        // Start at the first whole line of the tail, so the log never opens mid-line.
        in.setPosition (size - maxBytes);
        for (;;)
        {
            const char c = in.readByte();
            if (c == 0)
                return;
            if (c == '\n' || c == '\r')
                break;
        }
        out.writeFromInputStream (in, -1);
    }
    temp.overwriteTargetFileWithTemporary();
}

std::unique_ptr<juce::FileLogger> open (const juce::File& logFolder)
{
    const auto log = logFolder.getChildFile ("app.log");
    trimToTail (log, maxInitialLogBytes);

    // JUCE's file logger reopens the file for every message, so the log is complete up
    // to the last line even when the process dies. It must not trim again.
    auto logger = std::make_unique<juce::FileLogger> (
        log, "Corradine Stagebay log\n(this file lives on your Desktop in 'KO Stagebay Logs/'.)\n",
        std::numeric_limits<juce::int64>::max());

    // JUCE's logger drops every line without a word when it cannot write: find out now
    // and say so where someone can still see it.
    const juce::FileOutputStream probe (log);
    if (probe.openedOk())
        return logger;

    std::cerr << "KOStagebay: cannot open the application log " << log.getFullPathName() << " ("
              << probe.getStatus().getErrorMessage() << "); log lines go to standard error" << std::endl;
    return nullptr;
}

void writeStartupMarker (const juce::File& logFolder)
{
    logFolder.getChildFile ("startup-marker.txt")
        .replaceWithText ("initialise() reached at " + DiagnosticsPaths::timeText());
}
} // namespace ko::AppLog
