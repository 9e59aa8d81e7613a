// The callbacks an object calls from its own threads while its owner may
// replace or clear them from another. A call reads the callback it makes
// under the gate's mutex and counts as running until it returns; replacing a
// callback waits until no call runs on another thread, so that once a setter
// has returned (a NULL callback set, say, before the owner frees what the
// context names) the old callback is never entered again. A setter made from
// inside one of the gate's calls does not wait for the calls of its own
// thread.
#pragma once

#include <condition_variable>
#include <mutex>

class TWCallbackGate {
  public:
    TWCallbackGate() = default;
    TWCallbackGate(const TWCallbackGate &) = delete;
    TWCallbackGate &operator=(const TWCallbackGate &) = delete;

    // The lock of the callbacks themselves: they are read and written under it.
    std::mutex &mutex() { return mutex_; }

    // One call: `read` runs under the mutex (it copies the callback and its
    // context); the call counts as running until this object goes, which
    // the caller lets happen once the callback has returned.
    class Call {
      public:
        template <typename Read> Call(TWCallbackGate &gate, Read read) : gate_(gate), outer_(tInnermost)
        {
            std::lock_guard<std::mutex> lock(gate_.mutex_);
            read();
            gate_.running_++;
            tInnermost = this;
        }
        ~Call()
        {
            tInnermost = outer_;
            std::lock_guard<std::mutex> lock(gate_.mutex_);
            gate_.running_--;
            gate_.finished_.notify_all();
        }
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;

      private:
        friend class TWCallbackGate;
        TWCallbackGate &gate_;
        Call *outer_;
    };

    // Runs `write` under the mutex once no call runs on another thread.
    template <typename Write> void Replace(Write write)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const int own = OwnCalls();
        finished_.wait(lock, [this, own] { return running_ <= own; });
        write();
    }

  private:
    // The calls of this gate the calling thread is inside of.
    int OwnCalls() const
    {
        int count = 0;
        for (const Call *call = tInnermost; call != nullptr; call = call->outer_) {
            if (&call->gate_ == this) count++;
        }
        return count;
    }

    static inline thread_local Call *tInnermost = nullptr;
    std::mutex mutex_;
    std::condition_variable finished_;
    int running_ = 0;
};
