#pragma once
// Errors of the command-line front-end as values: the Error and Result every module of vorlin
// uses, whose text here is a whole sentence for the user (without the program's name), and the
// exit statuses a failure leads to. Nothing is thrown across modules.

#include <string>
#include <utility>

#include "vorlin/util/error.hpp"

namespace vorlin::cli {

// Exit statuses of `vorlin`.
inline constexpr int kExitOk = 0;           // every image compressed, kept or already done
inline constexpr int kExitImageFailed = 1;  // at least one image failed
inline constexpr int kExitUsage = 2;        // bad command line, bad path, server not reachable

// A failure on its way out of a step: it becomes the Error or the Result of whatever the step
// yields, so that every step hands its failure on in the same words.
struct Failed {
    Error err;

    operator Error() const { return err; }
    template <typename T>
    operator Result<T>() const {
        return {T{}, err};
    }
};

// A failure whose sentence says what to fix; it ends the command with kExitUsage.
inline Failed UsageFailure(std::string sentence) {
    return {Error::New(ErrorKind::kInvalid, std::move(sentence))};
}

}  // namespace vorlin::cli
