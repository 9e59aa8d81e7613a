// A test's way into the moment between a read made under an object's lock
// and the use of what was read. The object copies the hook under the lock it
// reads under and runs it on the reading thread once that lock is let go:
// there a test makes another thread's change (an entry removed, a new file
// ready, the playlist let go of) and so shows whether the reader keeps its own
// references. Never set outside tests. Not part of the public interface.
#pragma once

struct MVReadHook {
    // read names what was read ("files", "current entry", "persistent
    // dictionary", "media url", "mime type", "playlist").
    void (*function)(const char *read, void *context) = nullptr;
    void *context = nullptr;

    void run(const char *read) const
    {
        if (function) function(read, context);
    }
};

// Ends a read: takes the hook (guarded by the held lock), lets go of the lock,
// runs the hook and returns what was read.
template <typename Lock, typename T>
T MVReadHookHandOut(const MVReadHook &hook, Lock &lock, const char *read, T value)
{
    MVReadHook copy = hook;
    lock.unlock();
    copy.run(read);
    return value;
}
