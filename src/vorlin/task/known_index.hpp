#pragma once
// The records of one output folder's results again, as one file of lines, so that a run over many
// known results reads one file instead of one record each:
//
//   <name> TAB <record> LF      the latest line of a name counts; an empty <record> forgets it
//
// (<name> without TAB or LF, as cache_name.hpp encodes one; <record> one line, as a record's JSON
// is.) It is a hint beside the record files, which stay the truth: whoever takes a record from it
// checks the files that record describes as it would check the record file's, and reads the
// record file when the hint does not hold. So a line lost in a crash, cut short by a full disk,
// left behind by a later record or damaged costs at most that read, never a wrong result; the
// index is not flushed to the disk.

#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::task {

// Calls `line` with the name and record of every whole line of an index's `text`, in order; a
// last line without its LF, one without a TAB and one with an empty name are skipped.
void ForEachIndexLine(
    std::string_view text,
    const std::function<void(std::string_view name, std::string_view record)>& line);

// The index kept in `file` (in a private folder; never followed through a link). It is read whole
// at the first Find and rewritten then, without the lines later ones replaced, when those are
// most of it. Any number of threads may use it at once.
class KnownIndex {
  public:
    explicit KnownIndex(std::string file);
    KnownIndex(const KnownIndex&) = delete;
    KnownIndex& operator=(const KnownIndex&) = delete;

    // The latest record of `name`; empty when there is none. The text stays valid as long as
    // the index.
    std::string_view Find(std::string_view name);
    // Reads the file now, if no Find did yet.
    void Read();
    // Adds the record of `name` (empty: forgets it) to the file and to what Find tells. A file
    // that cannot be written is logged once and written no more by this index: it then holds
    // fewer names, which costs their records' reads.
    void Put(std::string_view name, std::string_view record);

    // The larger number of lines a file may hold beside the names it has before it is rewritten.
    static constexpr std::size_t kSpareLines = 1024;

  private:
    // Open addressing: a run's many lookups in a large index mostly cost one miss of the cache.
    using Lines = boost::unordered_flat_map<std::string_view, std::string_view>;
    void loadLocked();
    bool appendLocked(std::string_view line);

    const std::string file_;
    // Once `loaded_` is set, `text_` and `read_` never change again and are read without the
    // lock: a run's many Finds on many threads share no lock while nothing is Put.
    std::atomic<bool> loaded_{false};
    std::string text_;             // the file as it was read
    Lines read_;                   // the latest line of each name in it
    std::mutex mu_;                // the load and the file's appends
    bool broken_ = false;          // a write failed: no more appends
    platform::UniqueFd appendFd_;  // opened at the first Put
    // Lines Put after the load, under their own lock that Finds share: a server that made
    // results checks as many at once afterwards.
    std::atomic<bool> anyAdded_{false};
    std::shared_mutex addedMu_;
    std::deque<std::string> added_;  // stable addresses for the views
    Lines latestAdded_;              // told before read_
};

}  // namespace vorlin::task
