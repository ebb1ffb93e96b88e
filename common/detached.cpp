#include "common/detached.h"

#include <condition_variable>
#include <openssl/crypto.h>
#include <mutex>
#include <system_error>
#include <thread>

static std::mutex jobs_mutex;
static std::condition_variable jobs_done;
static int jobs_running = 0;  // jobs_mutex

static void job_finished()
{
    std::lock_guard<std::mutex> lock(jobs_mutex);
    jobs_running--;
    // Notify under the lock: once the waiter wakes, this thread touches nothing of ours.
    jobs_done.notify_all();
}

void run_detached(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(jobs_mutex);
        jobs_running++;
    }
    try {
        std::thread([job = std::move(job)]() mutable {
            try {
                job();
            } catch (...) {
                // A job reports through its own state; an escaped error must not end the program.
            }
            job = nullptr;  // free what the job holds before shutdown may proceed
            // OpenSSL's state for this thread would otherwise be freed only as the thread
            // exits, which may come after main has returned.
            OPENSSL_thread_stop();
            job_finished();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the job is dropped.
        job_finished();
    }
}

void wait_for_detached_jobs()
{
    std::unique_lock<std::mutex> lock(jobs_mutex);
    jobs_done.wait(lock, [] { return jobs_running == 0; });
}
