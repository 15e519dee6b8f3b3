#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace ko::platform
{
/** Writes `bytes` to `file` (created or truncated) in one go and flushes them to the disk
    before returning. False when the file cannot be opened, written or synced; `failedAt`
    then says which ("open", "write" or "sync"). */
bool writeAndSync (const juce::File& file, const std::string& bytes, juce::String& failedAt);

/** Syncs a folder, so that the names made, replaced or removed in it survive a crash. */
void syncFolder (const juce::File& folder);

/** Replaces `target` with `bytes` so that a crash or a power cut at any moment leaves
    either the old or the new content under its name, complete: the bytes go to
    `temporary` (beside the target) and are synced, one rename puts them in place, and the
    folder is synced. False when any step failed (`failedAt`: "open", "write", "sync" or
    "rename"); `target` is then untouched and `temporary` removed. */
bool replaceDurably (const juce::File& temporary, const juce::File& target, const std::string& bytes,
                     juce::String& failedAt);

/** Gives `file`'s content the second name `copy` (which must not exist) without copying a
    byte: a hard link. Where the file system has none, a copy is written, synced, read back
    and compared. False when neither worked (`failedAt` says why); no `copy` is left then. */
bool keepUnderSecondName (const juce::File& file, const juce::File& copy, juce::String& failedAt);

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
