/*
 * Runs a handler, catches what it throws, and turns the failure into a 500 where no answer exists
 * yet and a text report for the sink. RunRecovered gathers the message and the type inside its
 * catch blocks and does the rest after them; FormatFailureReport only builds text from what it is
 * given.
 */
#include "vorlin/web/http/recovery.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <typeinfo>

namespace vorlin::web {
namespace {

// Works only while an exception is being handled; elsewhere the ABI call returns null and the
// result is "unknown".
std::string CurrentExceptionType() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown";
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If it
    // fails, the raw type name is returned.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

}  // namespace

std::string FormatFailureReport(std::chrono::system_clock::time_point when, const Request& request,
                                std::string_view description, std::string_view trace) {
    std::tm local{};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    localtime_r(&seconds, &local);

    std::string dump = fmt::format(
        "{} {} HTTP/{}.{}\r\n", std::string_view(request.method_string()),
        std::string_view(request.target()), request.version() / 10, request.version() % 10);
    for (const auto& field : request) {
        // Credentials stay out of logs.
        const bool secret = field.name() == http::field::authorization;
        dump += fmt::format("{}: {}\r\n", std::string_view(field.name_string()),
                            secret ? std::string_view("*") : std::string_view(field.value()));
    }
    return fmt::format(
        "\n\n\x1b[31m{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} [Recovery] panic recovered:\n{}\n"
        "{}\n{}\x1b[0m",
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
        local.tm_sec, dump, description, trace);
}

bool RunRecovered(Context& ctx, const Handler& handler, const ReportSink& report) {
    std::string description;
    std::string type;
    try {
        handler(ctx);
        return false;
    } catch (const std::exception& e) {
        description = e.what();
        // Has to be called inside the catch block: once that ends, the type can no longer be asked
        // for.
        type = CurrentExceptionType();
    } catch (...) {
        description = "unknown failure";
        type = CurrentExceptionType();
    }
    const std::string trace =
        fmt::format("thrown: {}\nin handler of {} {}\n", type,
                    std::string_view(ctx.request().method_string()), ctx.Path());
    // Done before the report, so the status is in place even if the sink throws.
    if (!ctx.HasResponse() && !ctx.Upgraded()) ctx.Status(500);
    report(
        FormatFailureReport(std::chrono::system_clock::now(), ctx.request(), description, trace));
    return true;
}

}  // namespace vorlin::web
