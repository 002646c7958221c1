/*
 * Holds the one answer of a request until the server writes it, along with the route parameters
 * and a possible takeover of the connection. Json and JsonValue both end in Text, and each setter
 * replaces the whole response, so no field of an earlier answer survives.
 */
#include "vorlin/web/http/context.hpp"

#include <boost/json/value.hpp>
#include <stdexcept>

#include "vorlin/web/http/access_log.hpp"
#include "vorlin/web/http/json.hpp"

namespace vorlin::web {

// The request is kept by reference and must outlive the context; target and address are owned.
Context::Context(const Request& request, Target target, std::string remoteAddress)
    : request_(request), target_(std::move(target)), remoteAddress_(std::move(remoteAddress)) {}

std::string Context::Param(std::string_view name) const {
    auto it = params_.find(name);
    return it == params_.end() ? std::string() : it->second;
}

std::string Context::ClientIP() const {
    return ClientAddress(request_["X-Forwarded-For"], request_["X-Real-Ip"], remoteAddress_);
}

void Context::Json(int status, std::string body) {
    Text(status, "application/json; charset=utf-8", std::move(body));
}

void Context::JsonValue(int status, const boost::json::value& value) {
    Result<std::string> encoded = EncodeJson(value);
    // Thrown before Json is reached, so an answer set earlier stays in place.
    if (encoded.err) throw std::runtime_error(encoded.err.Text());
    Json(status, std::move(encoded.value));
}

void Context::Status(int status) {
    StringResponse response;
    response.result(static_cast<unsigned>(status));
    response_ = std::move(response);
}

void Context::Text(int status, std::string_view contentType, std::string body) {
    StringResponse response;
    response.result(static_cast<unsigned>(status));
    response.set(http::field::content_type, contentType);
    response.body() = std::move(body);
    response_ = std::move(response);
}

void Context::SetResponse(StringResponse response) {
    response_ = std::move(response);
}

void Context::SetResponse(FileResponse response) {
    response_ = std::move(response);
}

int Context::StatusCode() const {
    // A takeover outranks any answer also set.
    if (upgraded_) return upgradedStatus_;
    if (const auto* r = std::get_if<StringResponse>(&response_)) return r->result_int();
    if (const auto* r = std::get_if<FileResponse>(&response_)) return r->result_int();
    return 200;
}

void Context::Upgrade(int loggedStatus, Upgrader upgrader) {
    // The first call wins; a later upgrader and its status are dropped.
    if (upgraded_) return;
    upgrader_ = std::move(upgrader);
    // A flag of its own, because TakeUpgrader moves the function out before the access log entry
    // asks StatusCode for the status.
    upgraded_ = true;
    upgradedStatus_ = loggedStatus;
}

}  // namespace vorlin::web
