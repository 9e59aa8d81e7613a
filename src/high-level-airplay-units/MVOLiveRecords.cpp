#include "high-level-airplay-units/MVOLiveRecordsInternal.h"

#include <algorithm>
#include <vector>

namespace {

// The records this thread is inside, innermost last.
thread_local std::vector<void *> tInside;

} // namespace

int MVOLiveRecords::insideHere(void *record)
{
    return int(std::count(tInside.begin(), tInside.end(), record));
}

void MVOLiveRecords::add(void *record)
{
    std::lock_guard<std::mutex> g(lock_);
    records_[record] = Entry{};
}

bool MVOLiveRecords::enter(void *record)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = records_.find(record);
        if (it == records_.end() || it->second.retired) return false;
        it->second.inside++;
    }
    tInside.push_back(record);
    return true;
}

void MVOLiveRecords::leave(void *record)
{
    auto mine = std::find(tInside.rbegin(), tInside.rend(), record);
    if (mine != tInside.rend()) tInside.erase(std::next(mine).base());
    bool free = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = records_.find(record);
        if (it == records_.end()) return;
        Entry &e = it->second;
        e.inside--;
        if (!e.retired) return;
        if (e.awaited) {
            left_.notify_all();
        } else if (e.inside == 0) {
            records_.erase(it);
            free = true;
        }
    }
    if (free) free_(record);
}

void MVOLiveRecords::retire(void *record)
{
    bool free = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = records_.find(record);
        if (it == records_.end() || it->second.inside == 0) {
            if (it != records_.end()) records_.erase(it);
            free = true;
        } else {
            it->second.retired = true;
        }
    }
    if (free) free_(record);
}

void MVOLiveRecords::retireAndWait(void *record)
{
    const int here = insideHere(record);
    {
        std::unique_lock<std::mutex> g(lock_);
        auto it = records_.find(record);
        if (it != records_.end()) {
            it->second.retired = true;
            it->second.awaited = true;
            left_.wait(g, [&] { return it->second.inside <= here; });
            if (here > 0) {
                // The caller is inside: the record goes as it leaves.
                it->second.awaited = false;
                return;
            }
            records_.erase(it);
        }
    }
    free_(record);
}
