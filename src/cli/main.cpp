// vorlin: the command-line front-end. Starts (or finds) a vorlin-server and drives it over its
// HTTP interface and event channel; see `vorlin --help`.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <exception>
#include <filesystem>
#include <optional>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "vorlin/util/platform/startup.hpp"

int main(int argc, char** argv) {
    using namespace vorlin::cli;
    // A server that goes away must show as a failed write, not end us.
    vorlin::platform::PrepareCommandLineProcess();

    std::vector<std::string> args = vorlin::platform::CommandLineArguments(argc, argv);
    args.insert(args.begin(), argc > 0 ? argv[0] : "vorlin");
    ParsedCommandLine parsed = ParseCommandLine(args);
    if (!parsed.invocation) {
        Emit(stdout, parsed.stdoutText);
        Emit(stderr, parsed.stderrText);
        return parsed.exitStatus;
    }

    Session session;
    session.invocation = std::move(*parsed.invocation);
    std::error_code ec;
    session.workingDir = std::filesystem::current_path(ec).string();
    session.selfExe = vorlin::platform::ExecutablePath();
    session.mode = ChooseOutputMode(session.invocation.json, stdout);

    // Declared after the session: its destruction ends the suspended coroutines, which refer to
    // the session, while the session still exists.
    boost::asio::io_context io;
    std::optional<int> status;
    int signalNumber = 0;
    boost::asio::signal_set signals(io);
    for (const int number : vorlin::platform::InterruptSignals()) signals.add(number);
    signals.async_wait([&](const boost::system::error_code& error, int number) {
        if (error) return;
        signalNumber = number;
        io.stop();  // whatever the command awaits, it waits no longer
    });
    boost::asio::co_spawn(io, RunCommand(session), [&](std::exception_ptr e, int result) {
        status = result;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                Emit(stderr, std::string("vorlin: unexpected failure: ") + ex.what() + "\n");
            }
            status = kExitUsage;
        }
        signals.cancel();
    });
    io.run();

    if (signalNumber != 0) {
        Interrupt(session);
        return 128 + signalNumber;
    }
    if (session.child) {
        // The run's tables (a large library's run holds every image) go while the server ends.
        session.child->AskToStop();
        session.run.reset();
        session.child->Stop();
    }
    return status.value_or(kExitUsage);
}
