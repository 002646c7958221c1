/*
 * Starts, stops and lists watched folders by passing decoded requests to the watcher and writing
 * the watches it returns as JSON. The three handlers share AnswerWatches, so a watch looks the
 * same in every answer. No state is kept here.
 */
#include "vorlin/web/api/watch.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "vorlin/protocol/wire.hpp"
#include "vorlin/web/api/request.hpp"

namespace vorlin::web {
namespace {

namespace json = boost::json;
namespace key = protocol::key;

// Reads through watch.option unchecked, so each watch must carry one.
json::object WatchObject(const task::Watcher::Watch& watch) {
    const task::Option& o = *watch.option;
    json::object option{{key::kFormat, o.format},
                        {key::kKeepDates, o.keepDates},
                        {key::kMeasure, o.measure},
                        {key::kOutputDir, o.outputDir}};
    // The opt-in parts only when asked for, so that a watch without them lists as it always did.
    if (o.force) option[key::kForce] = true;
    // Tests whether a distance is set, not its value, so a distance of 0 is listed too.
    if (o.targetDistance) option[key::kQuality] = json::object{{key::kDistance, *o.targetDistance}};
    return {{key::kId, watch.id}, {key::kOption, std::move(option)}, {key::kPath, watch.path}};
}

void AnswerWatches(Context& ctx, const std::vector<task::Watcher::Watch>& watches) {
    json::array list;
    for (const task::Watcher::Watch& w : watches) list.push_back(WatchObject(w));
    ctx.JsonValue(200, json::object{{key::kWatches, std::move(list)}});
}

// Kinds not named here become 500.
int StatusOf(const Error& err) {
    if (err.Is(ErrorKind::kNotFound)) return 404;
    if (err.Is(ErrorKind::kConflict)) return 409;
    if (err.Is(ErrorKind::kLimit)) return 503;
    if (err.Is(ErrorKind::kInvalid)) return 400;
    return 500;
}

}  // namespace

void StartWatch(Context& ctx, task::Watcher& watcher) {
    auto decoded = DecodePathsAndOption(ctx.request().body());
    // Decoded has already answered a failed body, so the handler just returns.
    if (!Decoded(ctx, decoded)) return;
    // The options are copied into one shared constant object, which can outlive the request.
    auto [watches, err] = watcher.Start(decoded.value.paths,
                                        std::make_shared<const task::Option>(decoded.value.option));
    if (err) {
        ctx.AddError(err.Text());
        ctx.JsonValue(StatusOf(err), json::object{{key::kError, err.Text()}});
        return;
    }
    AnswerWatches(ctx, watches);
}

void StopWatch(Context& ctx, task::Watcher& watcher) {
    auto decoded = DecodeIDList(ctx.request().body());
    if (!Decoded(ctx, decoded)) return;
    AnswerWatches(ctx, watcher.Stop(decoded.value.ids));
}

void ListWatches(Context& ctx, task::Watcher& watcher) {
    AnswerWatches(ctx, watcher.List());
}

}  // namespace vorlin::web
