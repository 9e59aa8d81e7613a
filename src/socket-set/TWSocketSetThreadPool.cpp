// Parked workers for the socket sets' threads.
#include "socket-set/TWSocketSetThreadPool.h"

#include <pthread.h>

#include <chrono>
#include <deque>

#include "twfoundation/compatibility/TWCompatibility.h"

using namespace std::chrono_literals;

struct TWSocketSetPooledJob {
    std::function<void()> body;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread::id worker;
};

namespace {

// A worker parks this long before it ends.
constexpr auto kParkedFor = 20s;

struct Pool {
    std::mutex lock;
    std::condition_variable work;
    std::deque<std::shared_ptr<TWSocketSetPooledJob>> pending;
    int parked = 0;
};

// Never destroyed: parked workers may still wait on it while the process
// ends. A child of fork() has none of the parent's workers: it starts afresh.
Pool *gPool = nullptr;
std::once_flag gPoolOnce;

Pool &pool()
{
    std::call_once(gPoolOnce, [] {
        gPool = new Pool();
        pthread_atfork(nullptr, nullptr, [] { gPool = new Pool(); });
    });
    return *gPool;
}

void workerMain(Pool *p, std::shared_ptr<TWSocketSetPooledJob> job)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> l(job->lock);
            job->worker = std::this_thread::get_id();
        }
        job->body();
        job->body = nullptr; // what the body held goes before the joiner wakes
        TWThreadSetName("SocketSet idle");
        // Counted as parked before the joiner wakes, so that a thread it
        // starts next comes here instead of to a new worker.
        {
            std::lock_guard<std::mutex> l(p->lock);
            p->parked++;
        }
        {
            std::lock_guard<std::mutex> l(job->lock);
            job->done = true;
            job->ended.notify_all();
        }
        job.reset();
        std::unique_lock<std::mutex> l(p->lock);
        bool got = p->work.wait_for(l, kParkedFor, [p] { return !p->pending.empty(); });
        p->parked--;
        if (!got) return;
        job = std::move(p->pending.front());
        p->pending.pop_front();
    }
}

} // namespace

TWSocketSetPooledThread::TWSocketSetPooledThread(std::function<void()> body)
    : job_(std::make_shared<TWSocketSetPooledJob>())
{
    job_->body = std::move(body);
    Pool &p = pool();
    {
        std::lock_guard<std::mutex> l(p.lock);
        if (size_t(p.parked) > p.pending.size()) {
            p.pending.push_back(job_);
            p.work.notify_one();
            return;
        }
    }
    std::thread(workerMain, &p, job_).detach();
}

void TWSocketSetPooledThread::join()
{
    if (!job_) return;
    {
        std::unique_lock<std::mutex> l(job_->lock);
        job_->ended.wait(l, [this] { return job_->done; });
    }
    job_.reset();
}

std::thread::id TWSocketSetPooledThread::get_id() const
{
    if (!job_) return {};
    std::lock_guard<std::mutex> l(job_->lock);
    return job_->worker;
}
