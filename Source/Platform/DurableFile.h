#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace ko::platform
{
/** Writes `bytes` to `file` (created or truncated) in one go and flushes them to the disk
    before returning. False when the file cannot be opened, written or synced; `failedAt`
    then says which ("open", "write" or "sync"). */
bool writeAndSync (const juce::File& file, const std::string& bytes, juce::String& failedAt);

enum class MoveResult
{
    moved,
    targetExists,
    failed
};

/** Moves `from` to `to` only when `to` does not exist, as one step the file system
    checks (so another process that creates `to` meanwhile is never overwritten), and
    syncs the folder so the new name survives a crash. */
MoveResult moveWithoutReplacing (const juce::File& from, const juce::File& to);
} // namespace ko::platform
