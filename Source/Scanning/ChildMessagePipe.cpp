/*
 * Exchanges length-prefixed messages with a child process over a named pipe. create must succeed
 * before send or receive does anything; the atomic open flag then lets close, from another thread,
 * stop a transfer and lets receive tell a deliberate close from a failure.
 */
#include "Scanning/ChildMessagePipe.h"

#include <algorithm>
#include <climits>

namespace ko
{
ChildMessagePipe::ChildMessagePipe (size_t maxIncomingBytes)
    : maxBytes (maxIncomingBytes)
{
}

ChildMessagePipe::~ChildMessagePipe()
{
    close();
}

bool ChildMessagePipe::create (const juce::String& path, int timeoutMs)
{
    timeout = timeoutMs;
    if (! pipe.createNewPipe (path, true))
        return false;

    open = true;
    return true;
}

bool ChildMessagePipe::send (const juce::MemoryBlock& message)
{
    // The header is counted in because the whole frame's length is passed to write as an int.
    if (! open.load() || message.getSize() > (size_t) (INT_MAX - headerBytes))
        return false;

    const juce::uint32 header[2] = { juce::ByteOrder::swapIfBigEndian (magicHeader),
                                     juce::ByteOrder::swapIfBigEndian ((juce::uint32) message.getSize()) };
    // Header and payload share one buffer, so a single write under the lock carries the frame.
    juce::MemoryBlock frame (sizeof (header) + message.getSize());
    frame.copyFrom (header, 0, sizeof (header));
    frame.copyFrom (message.getData(), sizeof (header), message.getSize());

    const std::lock_guard<std::mutex> lock (sendLock);
    return pipe.write (frame.getData(), (int) frame.getSize(), timeout) == (int) frame.getSize();
}

ChildMessagePipe::Received ChildMessagePipe::receive (juce::MemoryBlock& message)
{
    const auto failure = [this] { return open.load() ? Received::failed : Received::closed; };

    juce::uint32 header[2] {};
    if (! open.load() || pipe.read (header, headerBytes, timeout) != headerBytes)
        return failure();

    // Stored before the checks so that the accessors can report a refused header.
    declaredMagic = juce::ByteOrder::swapIfBigEndian (header[0]);
    declaredSize = juce::ByteOrder::swapIfBigEndian (header[1]);

    if (declaredMagic != magicHeader)
        return Received::badMagic;

    // Checked before a single byte is allocated for the payload.
    if ((size_t) declaredSize > maxBytes)
        return Received::tooLarge;

    message.setSize (declaredSize);
    constexpr size_t chunk = 65536;
    // The timeout applies to each chunk, so a long message may take longer overall. 150000 bytes
    // arrive as 65536, 65536 and 18928; an empty payload skips the loop.
    for (size_t done = 0; done < message.getSize();)
    {
        const auto wanted = std::min (chunk, message.getSize() - done);
        if (! open.load()
            || pipe.read (static_cast<char*> (message.getData()) + done, (int) wanted, timeout) != (int) wanted)
        {
            message.reset();
            return failure();
        }
        done += wanted;
    }

    return Received::message;
}

void ChildMessagePipe::close()
{
    // Cleared before the pipe closes, so a read ended by it reports closed rather than failed.
    open = false;
    pipe.close();
}
} // namespace ko
