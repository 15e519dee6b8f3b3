/*
 * Accepts loopback connections on a background thread and hands each one, once its request headers
 * are read, to the callback given at construction. The callback runs on that thread and writes the
 * reply itself, and the socket is closed when it returns. Connections are served one at a time, so
 * a callback that blocks holds up the next client.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

namespace ko::test
{
// A one-thread HTTP server on 127.0.0.1 that answers every request with respond().
class LocalHttpServer : private juce::Thread
{
public:
    explicit LocalHttpServer (std::function<void (juce::StreamingSocket&)> respondWith)
        : juce::Thread ("test http server"),
          respond (std::move (respondWith))
    {
        // Port 0 lets the system pick a free port, which url() reads back, so servers running side
        // by side do not collide.
        listening = listener.createListener (0, "127.0.0.1");
        startThread();
    }

    ~LocalHttpServer() override
    {
        // The exit flag goes up first, then closing the listener ends the wait for a connection so
        // that run() can return; a reply in progress gets up to 5 s.
        signalThreadShouldExit();
        listener.close();
        stopThread (5000);
    }

    bool ok() const { return listening && listener.getBoundPort() > 0; }
    juce::String url (const juce::String& path) const
    {
        return "http://127.0.0.1:" + juce::String (listener.getBoundPort()) + path;
    }
    int requests() const { return requestCount.load(); }

    // Writes everything, or returns false once the peer has gone.
    static bool writeAll (juce::StreamingSocket& socket, const char* data, int size)
    {
        while (size > 0)
        {
            if (socket.waitUntilReady (false, 5000) != 1)
                return false;
            const int written = socket.write (data, size);
            if (written <= 0)
                return false;
            // A write may take only part: of 10 bytes with 4 written, the next round sends 6 from
            // offset 4.
            data += written;
            size -= written;
        }
        return true;
    }

    static bool send (juce::StreamingSocket& socket, const juce::String& text)
    {
        return writeAll (socket, text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
    }

    static void sendJson (juce::StreamingSocket& socket, const juce::String& body, int status = 200)
    {
        // Content-Length counts UTF-8 bytes, not characters: a body of one "é" announces 2.
        send (socket,
              "HTTP/1.1 " + juce::String (status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
                  + juce::String (body.getNumBytesAsUTF8()) + "\r\nConnection: close\r\n\r\n" + body);
    }

private:
    void run() override
    {
        while (! threadShouldExit())
        {
            std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());
            if (client == nullptr || threadShouldExit())
                return;
            readRequest (*client);
            // Counted before the reply, so a client that has its answer finds its request in
            // requests().
            ++requestCount;
            respond (*client);
            client->close();
        }
    }

    static void readRequest (juce::StreamingSocket& socket)
    {
        juce::String request;
        char buffer[1024];
        // The blank line ending the headers can be split between two reads, so the whole text so
        // far is searched.
        while (! request.contains ("\r\n\r\n") && socket.waitUntilReady (true, 2000) == 1)
        {
            const int got = socket.read (buffer, (int) sizeof (buffer), false);
            if (got <= 0)
                return;
            request += juce::String (buffer, (size_t) got);
        }
    }

    juce::StreamingSocket listener;
    bool listening = false;
    std::function<void (juce::StreamingSocket&)> respond;
    std::atomic<int> requestCount { 0 };
};
} // namespace ko::test
