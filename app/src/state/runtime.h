// The async runtime: a small Boost.Asio io_context served by two worker threads, where the
// asynchronous page commands and one-off background checks run.
#pragma once
#include <functional>

#include <boost/asio/io_context.hpp>

// The runtime's context; its worker threads start on first use and run until the process ends.
boost::asio::io_context& async_runtime();

// Runs `task` on one of the runtime's threads and returns at once; nobody waits for the task.
void run_async(std::function<void()> task);
