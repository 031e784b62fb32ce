#pragma once

// A thread for work that may wait on the sound server for seconds (opening a
// source): it runs jobs one at a time, in order, away from the recording
// queue, whose tick must keep coming. The thread starts with the first job.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace helper::capture {

class OpenWorker {
  public:
    OpenWorker() = default;
    // Waits for the job in hand; jobs not yet begun are dropped.
    ~OpenWorker();
    OpenWorker(const OpenWorker&) = delete;
    OpenWorker& operator=(const OpenWorker&) = delete;

    void post(std::function<void()> job);

  private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace helper::capture
