// libFuzzer entry: any bytes as an index of known results. Every line that reads is parsed as the
// record it claims to be; a record that parses must give the same text again once it is read back
// from its own, and a name or record may never hold the line's separators.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorlin/task/backup_store.hpp"
#include "vorlin/task/known_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorlin::task;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ForEachIndexLine(text, [](std::string_view name, std::string_view record) {
        if (name.empty() || name.find_first_of("\t\n") != std::string_view::npos) std::abort();
        if (record.find('\n') != std::string_view::npos) std::abort();
        auto [r, err] = ParseResultRecord(record, "fuzz");
        if (err) return;
        const std::string once = ResultRecordText(r);
        auto [again, againErr] = ParseResultRecord(once, "fuzz");
        if (againErr || ResultRecordText(again) != once) std::abort();
    });
    return 0;
}
