#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace qz::plataforma {

// The executor's context: network objects and coroutines run on it.
boost::asio::io_context& contexto();
boost::asio::thread_pool& pool_bloqueante();

}  // namespace qz::plataforma
