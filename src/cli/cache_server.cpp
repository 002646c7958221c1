/*
 * Finds the one server that owns a cache folder, or starts it. ServeCache loops on the lock: a
 * free one leads to ChildServer::Start, a held one to the owner file and then to an Info call at
 * the address found there. Nothing learned about the owner is carried into the next round, because
 * owners can change between two probes. OwnerGone polls the same lock to see a given owner leave.
 */
#include "cli/cache_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "cli/api.hpp"
#include "cli/link.hpp"
#include "vorlin/util/platform/cache_lock.hpp"

namespace vorlin::cli {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// The step of both polling loops; a wait can overrun its deadline by about this much.
constexpr auto kPoll = std::chrono::milliseconds(20);

// Suspends only the calling coroutine, so other work on the same executor goes on meanwhile.
boost::asio::awaitable<void> Pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

std::optional<OwnerRecord> ParseOwnerRecord(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const json::object& o = v.get_object();
    const json::value* pid = o.if_contains("pid");
    const json::value* url = o.if_contains("url");
    const json::value* token = o.if_contains("token");
    // The order matters: each pointer is tested before it is followed, and the type before
    // as_int64, which throws on another kind. A pid of 0 is refused because 0 stands for "not
    // known".
    if (!pid || !pid->is_int64() || pid->as_int64() <= 0 || !url || !url->is_string() || !token ||
        !token->is_string())
        return std::nullopt;
    return OwnerRecord{static_cast<long>(pid->as_int64()), std::string(url->as_string()),
                       std::string(token->as_string())};
}

// A file caught half written does not parse and reads as nothing, which ServeCache takes as "not
// ready yet".
std::optional<OwnerRecord> ReadOwnerFile(const std::string& cacheDir) {
    std::optional<std::string> text = platform::ReadOwnerFileText(cacheDir);
    if (!text) return std::nullopt;
    return ParseOwnerRecord(*text);
}

boost::asio::awaitable<Result<CacheServer>> ServeCache(const ChildServerSettings& settings) {
    const std::string& dir = settings.cacheDir;
    if (Error made = MakeCacheFolder(dir)) co_return Failed{made};
    // Set once for all rounds, so a change of owner does not extend the wait.
    const auto deadline = Clock::now() + settings.startTimeout;
    std::string lastWhy;
    int starts = 0;
    for (;;) {
        ::vorlin::Result<platform::CacheLockState> owner = platform::ProbeCacheLock(dir);
        if (owner.err)
            co_return UsageFailure("cannot use the cache folder " + dir + ": " + owner.err.Text() +
                                   ".");
        if (!owner.value.held) {
            Result<std::unique_ptr<ChildServer>> child = co_await ChildServer::Start(settings);
            if (!child.err) {
                CacheServer own;
                // The endpoint and pid are read before the pointer is moved away on the line after
                // them.
                own.endpoint = child.value->endpoint();
                own.pid = child.value->pid();
                own.child = std::move(child.value);
                co_return Result<CacheServer>{std::move(own), {}};
            }
            // Ours stopped at start because another server took the cache first: join that one
            // (a few times over, should owners keep ending as soon as they start).
            if (!platform::ProbeCacheLock(dir).value.held || ++starts == 5)
                co_return Failed{child.err};
            // No pause here, as the lock was held a moment ago and its holder can be tried at
            // once. Four lost starts come back this way; the fifth returns the child's error.
            continue;
        }
        // An owner that has just started writes its pid, then its address once it listens.
        std::optional<OwnerRecord> record = ReadOwnerFile(dir);
        // Reset in each round, so that the final message gives the latest reason and not one from
        // an earlier owner.
        lastWhy = "it has not said where it listens";
        // A file left by an earlier server names another pid: with the lock held by 4711 and a
        // record of 4200, that address and token are not used and the loop waits.
        if (owner.value.ownerPid > 0 && record && record->pid == owner.value.ownerPid) {
            Result<ServerEndpoint> ep = ParseServerUrl(record->url);
            if (!ep.err) {
                ep.value.token = record->token;
                ServerLink link(ep.value);
                // The short timeout keeps an owner that accepts but never answers from using up
                // the whole wait in one call.
                Error info = co_await Api(link).Info(std::chrono::seconds(2));
                if (!info)
                    co_return Result<CacheServer>{CacheServer{nullptr, ep.value, record->pid}, {}};
                lastWhy = info.Text();
            } else {
                lastWhy = ep.err.Text();
            }
        }
        // Tested after the attempt, so even a zero timeout tries the owner once.
        if (Clock::now() >= deadline) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(settings.startTimeout).count();
            const long pid = owner.value.ownerPid;
            co_return UsageFailure(
                "the cache folder " + dir + " is in use by another vorlin-server" +
                (pid > 0 ? " (pid " + std::to_string(pid) + ")" : "") +
                ", which did not answer within " + std::to_string(seconds) + " s: " + lastWhy +
                ". Stop that server, or set XDG_CACHE_HOME to use another cache.");
        }
        co_await Pause(kPoll);
    }
}

// A failed probe proves nothing and counts as still owned. With a `wait` of 0 the lock is probed
// exactly once.
boost::asio::awaitable<bool> OwnerGone(const std::string& cacheDir, long pid,
                                       std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        ::vorlin::Result<platform::CacheLockState> owner = platform::ProbeCacheLock(cacheDir);
        if (!owner.err && (!owner.value.held || owner.value.ownerPid != pid)) co_return true;
        if (Clock::now() >= deadline) co_return false;
        co_await Pause(kPoll);
    }
}

}  // namespace vorlin::cli
