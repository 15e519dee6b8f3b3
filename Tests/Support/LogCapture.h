/*
 * Installs itself as JUCE's current logger and keeps the messages, under a lock, for a test to
 * search or copy. They are not passed on to the previous logger. Nested captures must end in
 * reverse order, since each restores the logger it found.
 */
#pragma once

#include <juce_core/juce_core.h>

namespace ko::test
{
// Collects every log line written while it exists; the previous logger comes back after.
class LogCapture : public juce::Logger
{
public:
    LogCapture() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (previous); }

    bool contains (const juce::String& text) const
    {
        const juce::ScopedLock lock (linesLock);
        for (const auto& line : lines)
            if (line.contains (text))
                return true;
        return false;
    }

    juce::StringArray snapshot() const
    {
        // The copy is made under the lock, so the caller can walk it while other threads log.
        const juce::ScopedLock lock (linesLock);
        return lines;
    }

    juce::StringArray lines;

private:
    void logMessage (const juce::String& message) override
    {
        const juce::ScopedLock lock (linesLock);
        lines.add (message);
    }

    juce::CriticalSection linesLock;
    juce::Logger* previous;
};
} // namespace ko::test
