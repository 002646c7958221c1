#pragma once
// The answer writer: puts the answer to one request on the wire.
//
// Every answer goes out as HTTP/1.1 with a Date field (unless the handler set one) and its
// length. The connection goes on only when both the request and the answer allow it; an
// HTTP/1.0 client that asked to keep it is told "Connection: keep-alive". A HEAD request gets the
// fields without the body. An answer held in memory goes out in one write; a file's body is read
// on the worker pool a part at a time and written as it is read, so a slow disk never holds an
// I/O thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vorlin/web/http/context.hpp"
#include "vorlin/web/http/worker_pool.hpp"

namespace vorlin::web {

// Writes `answer` (none: 200 with an empty body) to `request` on `stream`, which must stay open
// meanwhile; returns whether the connection goes on. A write failure, or a file that turns out
// shorter than its promised length, ends it.
boost::asio::awaitable<bool> WriteAnswer(boost::asio::ip::tcp::socket& stream, Response& answer,
                                         const Request& request, WorkerPool& workers);

}  // namespace vorlin::web
