#pragma once
// The worker pool: where work that may block (a handler holding a lock across a disk scan, a
// file read, a tool) runs, so that an I/O thread never waits. A coroutine hands such work over
// with OnWorker and resumes on its own executor once it is done.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace vorlin::web {

using WorkerPool = boost::asio::thread_pool;

// Runs `fn` on `pool` and resumes on the calling coroutine's executor. What `fn` throws is thrown
// here.
template <typename Fn>
boost::asio::awaitable<void> OnWorker(WorkerPool& pool, Fn fn) {
    namespace asio = boost::asio;
    std::exception_ptr failure;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&pool, &fn, &failure](auto handler) {
            asio::post(pool, [&fn, &failure, handler = std::move(handler)]() mutable {
                try {
                    fn();
                } catch (...) {
                    failure = std::current_exception();
                }
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, std::move(handler));
            });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vorlin::web
