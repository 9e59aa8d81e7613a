// The life of records whose callbacks come in on other components' threads
// (a socket set's, a timer's) carrying nothing but the record's address,
// while the record may be destroyed at any moment. Shared by the AirPlay
// session and the media connection.
//
// A callback enters the record before it touches it and leaves once done.
// Entering is decided by the address alone, under the registry's lock: once
// the record is retired nothing enters it any more, and a callback that comes
// after it was freed reads nothing of it. A callback that comes that late may
// find a newer record at the same address; it tells the two apart by what the
// record holds (its socket set, its timer), as it must anyway.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

class MVOLiveRecords {
  public:
    using FreeFunction = void (*)(void *record);
    explicit MVOLiveRecords(FreeFunction free) : free_(free) {}
    MVOLiveRecords(const MVOLiveRecords &) = delete;
    MVOLiveRecords &operator=(const MVOLiveRecords &) = delete;

    // A new record, live from now until it is retired.
    void add(void *record);

    // Takes the record out: nothing enters it any more. It is freed at once
    // when no callback is inside, else by the last one to leave.
    void retire(void *record);

    // Takes the record out and waits until the callbacks inside it on other
    // threads have left, then frees it: nothing of the record is used after
    // this returns. A caller that is itself inside one of the record's
    // callbacks waits only for the others, and the record goes as it leaves.
    void retireAndWait(void *record);

    // Inside the record for its own length; `entered` is false (and the
    // callback must not touch the record) when the record is retired or gone.
    class Scope {
      public:
        Scope(MVOLiveRecords &records, void *record)
            : records_(records), record_(record), entered(record && records.enter(record))
        {
        }
        ~Scope()
        {
            if (entered) records_.leave(record_);
        }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

      private:
        MVOLiveRecords &records_;
        void *record_;

      public:
        const bool entered;
    };

  private:
    struct Entry {
        int inside = 0;      // callbacks inside, on any thread
        bool retired = false;
        bool awaited = false; // a retireAndWait frees it, not the last to leave
    };

    bool enter(void *record);
    void leave(void *record);
    // Callbacks inside the record on the calling thread.
    static int insideHere(void *record);

    std::mutex lock_;
    std::condition_variable left_;
    std::map<void *, Entry> records_;
    FreeFunction free_;
};
