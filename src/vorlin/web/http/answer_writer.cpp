#include "vorlin/web/http/answer_writer.hpp"

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <ctime>
#include <string>

#include "vorlin/util/files.hpp"
#include "vorlin/web/http/http_date.hpp"

namespace vorlin::web {
namespace {

namespace asio = boost::asio;
using boost::beast::error_code;
using Stream = asio::ip::tcp::socket;

// From this size on a text answer's body is not copied behind its head.
constexpr std::size_t kBodyWrittenApart = 64 << 10;

auto Redirected(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

// The Date header's value, made once per second per thread.
const std::string& HttpDate() {
    // Per-thread storage needs no lock. The returned reference shows the new text after a later
    // call on the same thread, so a caller that keeps the value must copy it.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cached = FormatHttpDate(now);
        cachedSecond = now;
    }
    return cached;
}

template <typename Body>
bool PrepareResponse(http::response<Body>& response, const Request& request) {
    response.version(11);
    // The answer's own wish is read before it is overwritten: a handler that set "Connection:
    // close" gets its way even if the client would stay.
    const bool keepAlive = request.keep_alive() && response.keep_alive();
    response.keep_alive(keepAlive);
    // For version 11 Beast expresses keep-alive by leaving the Connection field out, which an
    // HTTP/1.0 client would read as close, so it's spelled out here.
    if (keepAlive && request.version() == 10) response.set(http::field::connection, "keep-alive");
    if (response.find(http::field::date) == response.end()) {
        response.set(http::field::date, HttpDate());
    }
    // A text answer's length is always taken from its body, replacing one the handler set; a file
    // answer keeps a length already there.
    if constexpr (std::is_same_v<Body, http::string_body>) {
        response.prepare_payload();
    } else {
        if (response.find(http::field::content_length) == response.end()) {
            response.prepare_payload();
        }
    }
    return keepAlive;
}

// The whole answer as it goes on the wire, in one piece: status line, the fields in their order,
// the empty line, then the body unless `withBody` is false. One buffer costs a fraction of what
// the general serializer's buffer sequences do on the busiest path.
std::string Serialized(const StringResponse& response, bool withBody) {
    const std::string_view reason = response.reason();
    // The 32 covers the version, three digits, two spaces and both line ends (17 bytes); the 4 per
    // field is ": " plus "\r\n". The appends below therefore fit without a reallocation.
    size_t size = 32 + reason.size() + (withBody ? response.body().size() : 0);
    for (const auto& field : response)
        size += field.name_string().size() + field.value().size() + 4;
    std::string out;
    out.reserve(size);
    out += response.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    const unsigned status = response.result_int();
    // One digit at a time: 404 gives 404 / 100 % 10 = 4, then 40 % 10 = 0, then 4.
    out += static_cast<char>('0' + status / 100 % 10);
    out += static_cast<char>('0' + status / 10 % 10);
    out += static_cast<char>('0' + status % 10);
    out += ' ';
    out += reason;
    out += "\r\n";
    for (const auto& field : response) {
        out += field.name_string();
        out += ": ";
        out += field.value();
        out += "\r\n";
    }
    out += "\r\n";
    if (withBody) out += response.body();
    return out;
}

}  // namespace

asio::awaitable<bool> WriteAnswer(Stream& stream, Response& response, const Request& request,
                                  WorkerPool& workers) {
    error_code ec;
    bool keepAlive = false;
    const bool head = request.method() == http::verb::head;
    if (auto* file = std::get_if<FileResponse>(&response)) {
        keepAlive = PrepareResponse(*file, request);
        http::response_serializer<http::file_body> serializer(*file);
        co_await http::async_write_header(stream, serializer, Redirected(ec));
        if (!head) {
            const platform::NativeFile fd = file->body().file().native_handle();
            std::uint64_t offset = 0;
            const std::uint64_t size = file->body().size();
            std::string part;
            while (!ec && offset < size) {
                part.resize(static_cast<size_t>(std::min<std::uint64_t>(size - offset, 256 << 10)));
                bool read = false;
                co_await OnWorker(workers, [&] { read = platform::ReadFileAt(fd, offset, part); });
                // A file that shrank under us cannot keep its promised length: end the connection.
                if (!read) co_return false;
                co_await asio::async_write(stream, asio::buffer(part), Redirected(ec));
                offset += part.size();
            }
        }
    } else {
        StringResponse empty;
        StringResponse* text = std::get_if<StringResponse>(&response);
        if (text == nullptr) {
            empty.result(http::status::ok);
            text = &empty;
        }
        keepAlive = PrepareResponse(*text, request);
        if (!head && text->body().size() >= kBodyWrittenApart) {
            // Written from where it lies, after its head: a copy of megabytes (a listing of
            // many images) costs more than a second buffer.
            const std::string headBytes = Serialized(*text, false);
            const std::array<asio::const_buffer, 2> parts{asio::buffer(headBytes),
                                                          asio::buffer(text->body())};
            co_await asio::async_write(stream, parts, Redirected(ec));
        } else {
            const std::string bytes = Serialized(*text, !head);
            co_await asio::async_write(stream, asio::buffer(bytes), Redirected(ec));
        }
    }
    co_return keepAlive && !ec;
}

}  // namespace vorlin::web
