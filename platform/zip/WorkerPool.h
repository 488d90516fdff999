#pragma once

// A fixed set of threads that run submitted tasks in submission order; each result (or the
// exception a task threw) comes back through a future. Internal to platform/zip/.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

class WorkerPool {
public:
    // Starts `threads` threads (at least one).
    explicit WorkerPool(int threads)
    {
        for (int i = 0; i < std::max(threads, 1); ++i)
            m_threads.emplace_back([this](std::stop_token stop) { run(stop); });
    }

    // Drops the tasks that have not started (their futures report a broken promise) and waits
    // for the running ones.
    ~WorkerPool()
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.clear();
        }
        for (std::jthread &t : m_threads)
            t.request_stop();
        m_wake.notify_all();
    }

    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    template<typename F> [[nodiscard]] std::future<std::invoke_result_t<F>> submit(F task)
    {
        auto packaged =
            std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(task));
        auto result = packaged->get_future();
        {
            std::lock_guard lock(m_mutex);
            m_queue.emplace_back([packaged] { (*packaged)(); });
        }
        m_wake.notify_one();
        return result;
    }

    // The number of threads worth running on this machine, between 1 and `most`.
    [[nodiscard]] static int suitableThreads(int most)
    {
        const int cores = int(std::thread::hardware_concurrency());
        return std::clamp(cores, 1, most);
    }

private:
    void run(std::stop_token stop)
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                if (!m_wake.wait(lock, stop, [this] { return !m_queue.empty(); }))
                    return;
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<std::function<void()>> m_queue;
    // Last: joined (by the jthreads' destructors) before the queue and mutex go.
    std::vector<std::jthread> m_threads;
};
