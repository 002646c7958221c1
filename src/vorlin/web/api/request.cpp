/*
 * Turns the JSON bodies of requests into typed records, or into an error of kind kInvalid that
 * says which member is wrong. Each public decoder passes Decode a function that fills its record;
 * Decode parses the body, checks that it is an object and calls that function, which looks members
 * up with Field and converts them with the helpers for texts, flags, lists and options. A member
 * that is absent or null leaves the record's own default in place, and the first error ends the
 * decoding. Members that no decoder looks up are ignored.
 */
#include "vorlin/web/api/request.hpp"

#include <fmt/format.h>

#include <boost/json/stream_parser.hpp>
#include <cctype>
#include <optional>

#include "vorlin/protocol/wire.hpp"
#include "vorlin/util/text.hpp"

namespace vorlin::web {
namespace {

namespace json = boost::json;
namespace key = protocol::key;

// The words for error texts. The three number kinds are a detail of the parser that a client can't
// see, so they share one word.
const char* KindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "boolean";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_:
            return "number";
        case json::kind::string:
            return "text";
        case json::kind::array:
            return "list";
        case json::kind::object:
            return "object";
    }
    // Reached by no kind listed above; it gives the function a result on every path.
    return "value";
}

// A body of [1], for example, gives: "body": expected an object, got list.
Error WrongType(std::string_view where, std::string_view expected, const json::value& got) {
    return Error::New(ErrorKind::kInvalid,
                      fmt::format("\"{}\": expected {}, got {}", where, expected, KindName(got)));
}

// The first JSON value of the body; the bytes after it are never read.
Result<json::value> ReadOneValue(std::string_view body) {
    json::stream_parser parser;
    json::error_code ec;
    // Stops at the end of the first value and returns how many bytes it took, which the error text
    // below reports.
    const size_t used = parser.write_some(body.data(), body.size(), ec);
    // A bare number such as 12 could go on, so the parser counts it as complete only when told
    // that the input has ended. A body cut off in the middle, like {"ids":[, gets its error here.
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) {
        // A body of nothing but blanks fails to parse as well, but is told so plainly instead of
        // as malformed JSON.
        if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
            return {{}, Error::New(ErrorKind::kInvalid, "empty body: a JSON object is expected")};
        return {{},
                Error::New(ErrorKind::kInvalid,
                           fmt::format("malformed JSON near byte {}: {}", used, ec.message()))};
    }
    return {parser.release(), {}};
}

// The member for record key `key`: the exact spelling, else the first that differs only in case.
const json::value* Field(const json::object& object, std::string_view key) {
    // With "FORMAT" and "format" both present, a lookup of "format" takes the second. An exact
    // member that is null wins too, and the caller then treats the field as absent.
    if (const json::value* exact = object.if_contains(key)) return exact;
    for (const auto& member : object) {
        if (util::EqualFold(member.key(), key)) return &member.value();
    }
    return nullptr;
}

// Absent or null is no error and leaves `out` untouched, a rule the other helpers share.
Error DecodeText(const json::value* v, std::string_view where, std::string& out) {
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return WrongType(where, "a text", *v);
    out.assign(v->get_string().data(), v->get_string().size());
    return {};
}

// Nothing is converted: 0, 1 and "true" are refused.
Error DecodeFlag(const json::value* v, std::string_view where, bool& out) {
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_bool()) return WrongType(where, "a boolean", *v);
    out = v->get_bool();
    return {};
}

Error DecodeTexts(const json::value* v, std::string_view where, std::vector<std::string>& out) {
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return WrongType(where, "a list of texts", *v);
    const json::array& items = v->get_array();
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // The element is added before it is decoded, so a null in the list stays as an empty text
        // and later elements keep their positions: ["a", null] gives "a" and "".
        out.emplace_back();
        // Names the element by its index from 0: ["a", 5] under "ids" is reported as "ids[1]":
        // expected a text, got number.
        if (Error err = DecodeText(&items[i], fmt::format("{}[{}]", where, i), out.back()))
            return err;
    }
    return {};
}

// The largest target taken: cjxl's own limit for its distance, far beyond anything that still
// looks like the picture.
constexpr double kMaxTargetDistance = 25;

// "quality": {"distance": D}, D above 0 and at most kMaxTargetDistance; null or absent (the
// object or its member) sets nothing.
Error DecodeQuality(const json::value* v, std::string_view where, std::optional<double>& out) {
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_object()) return WrongType(where, "an object", *v);
    const std::string member = fmt::format("{}.{}", where, key::kDistance);
    const json::value* d = Field(v->get_object(), key::kDistance);
    if (d == nullptr || d->is_null()) return {};
    // Whole numbers count too, so 2 and 2.0 give the same distance.
    if (!d->is_number()) return WrongType(member, "a number", *d);
    const double distance = d->to_number<double>();
    // Stated as what is accepted and then negated, so a value that compares false with everything
    // (NaN) would be refused as well. 0 and 25.5 fail, 25 passes.
    if (!(distance > 0 && distance <= kMaxTargetDistance)) {
        return Error::New(ErrorKind::kInvalid,
                          fmt::format("\"{}\": expected a distance above 0 and at most {}, got {}",
                                      member, kMaxTargetDistance, distance));
    }
    out = distance;
    return {};
}

// Fills `out` member by member and stops at the first error; those already set stay set, which
// does no harm because Decode then drops the whole record.
Error DecodeOption(const json::value* v, task::Option& out) {
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_object()) return WrongType(key::kOption, "an object", *v);
    const json::object& o = v->get_object();
    // Where a member is, for the error's text: "option.format".
    const auto in = [](std::string_view member) {
        return fmt::format("{}.{}", key::kOption, member);
    };
    if (Error err = DecodeText(Field(o, key::kOutputDir), in(key::kOutputDir), out.outputDir))
        return err;
    if (Error err = DecodeText(Field(o, key::kFormat), in(key::kFormat), out.format)) return err;
    if (Error err = DecodeFlag(Field(o, key::kKeepDates), in(key::kKeepDates), out.keepDates))
        return err;
    if (Error err = DecodeFlag(Field(o, key::kMeasure), in(key::kMeasure), out.measure)) return err;
    if (Error err = DecodeFlag(Field(o, key::kForce), in(key::kForce), out.force)) return err;
    return DecodeQuality(Field(o, key::kQuality), in(key::kQuality), out.targetDistance);
}

// Reads the body and hands its object (empty for null) to `fill`.
template <typename Record, typename Fill>
Result<Record> Decode(std::string_view body, Fill fill) {
    // A body of null gives a record with its defaults, just like {}. On an error the caller gets
    // an empty record, never a half-filled one.
    auto [value, err] = ReadOneValue(body);
    if (err) return {{}, err};
    Record record;
    if (value.is_null()) return {std::move(record), {}};
    if (!value.is_object()) return {{}, WrongType("body", "an object", value)};
    if (Error e = fill(value.get_object(), record)) return {{}, e};
    return {std::move(record), {}};
}

}  // namespace

// A missing list is not an error here: {} gives no paths, and the caller decides what an empty
// list means.
Result<PathList> DecodePathList(std::string_view body) {
    return Decode<PathList>(body, [](const json::object& o, PathList& r) {
        return DecodeTexts(Field(o, key::kPaths), key::kPaths, r.paths);
    });
}

// As with paths, {} and {"ids":null} both give an empty list; Download answers that with its 404.
Result<IDList> DecodeIDList(std::string_view body) {
    return Decode<IDList>(body, [](const json::object& o, IDList& r) {
        return DecodeTexts(Field(o, key::kIds), key::kIds, r.ids);
    });
}

Result<IDsAndOption> DecodeIDsAndOption(std::string_view body) {
    return Decode<IDsAndOption>(body, [](const json::object& o, IDsAndOption& r) {
        // The ids come first, so when both members are wrong the error names the ids.
        if (Error err = DecodeTexts(Field(o, key::kIds), key::kIds, r.ids)) return err;
        return DecodeOption(Field(o, key::kOption), r.option);
    });
}

Result<PathsAndOption> DecodePathsAndOption(std::string_view body) {
    return Decode<PathsAndOption>(body, [](const json::object& o, PathsAndOption& r) {
        if (Error err = DecodeTexts(Field(o, key::kPaths), key::kPaths, r.paths)) return err;
        return DecodeOption(Field(o, key::kOption), r.option);
    });
}

Result<RestoreRequest> DecodeRestoreRequest(std::string_view body) {
    return Decode<RestoreRequest>(body, [](const json::object& o, RestoreRequest& r) {
        if (Error err = DecodeTexts(Field(o, key::kIds), key::kIds, r.ids)) return err;
        // Without this member the flag keeps the value RestoreRequest starts with.
        return DecodeFlag(Field(o, key::kMoveEditsAside), key::kMoveEditsAside, r.moveEditsAside);
    });
}

}  // namespace vorlin::web
