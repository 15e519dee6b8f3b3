#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>

namespace ko
{
/** The host's end of the named pipe pair a juce::ChildProcessWorker connects to, read
    and written in JUCE's child-process framing: every message is the 32-bit magic number,
    the 32-bit payload size (both little-endian) and the payload.

    juce::InterprocessConnection allocates whatever size a header declares (up to 2 GiB)
    before reading the payload, so a child running untrusted plugin code could make the
    host allocate gigabytes. Here the declared size is checked against a cap before any
    memory is taken, and a header with the wrong magic number is refused instead of
    being skipped silently; either ends the link. */
class ChildMessagePipe
{
public:
    /** JUCE's magic number for the coordinator-worker connection. */
    static constexpr juce::uint32 magicHeader = 0x712baf04;

    /** Size of the frame header: magic number and payload size. */
    static constexpr int headerBytes = 8;

    /** maxIncomingBytes: the largest payload receive accepts. */
    explicit ChildMessagePipe (size_t maxIncomingBytes);
    ~ChildMessagePipe();

    ChildMessagePipe (const ChildMessagePipe&) = delete;
    ChildMessagePipe& operator= (const ChildMessagePipe&) = delete;

    /** Creates the two fifos at path ("_in", "_out"); an existing name is refused.
        timeoutMs bounds every later wait: a write to a child that does not read, and the
        silence receive tolerates. */
    bool create (const juce::String& path, int timeoutMs);

    /** Writes one framed message; safe from several threads (one writer at a time, so
        two messages never interleave). False when closed or the write did not complete. */
    bool send (const juce::MemoryBlock& message);

    enum class Received
    {
        message,  ///< a whole message was read (it may be empty)
        closed,   ///< close() was called, before or during the read
        failed,   ///< nothing (or only part of a frame) arrived in time, or the pipe failed
        badMagic, ///< a header that does not start with magicHeader
        tooLarge  ///< a header declaring more than the cap; nothing was allocated for it
    };

    /** Reads the next frame into message. One reading thread at a time. After anything but
        message the stream cannot be trusted to be at a frame boundary: close the pipe. */
    Received receive (juce::MemoryBlock& message);

    /** The payload size the last badMagic or tooLarge header declared, and its magic. */
    juce::uint32 lastDeclaredSize() const noexcept { return declaredSize; }
    juce::uint32 lastMagic() const noexcept { return declaredMagic; }

    /** Closes both ends and removes the fifos; a receive or a write waiting for the child
        to open its end returns soon after. Safe from any thread and more than once. */
    void close();

    bool isOpen() const noexcept { return open.load(); }

private:
    const size_t maxBytes;
    int timeout = 0;
    juce::NamedPipe pipe;
    std::mutex sendLock;
    std::atomic<bool> open { false };
    juce::uint32 declaredSize = 0, declaredMagic = 0;
};
} // namespace ko
