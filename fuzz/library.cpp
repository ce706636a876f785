// library.json as found on disk: whatever is read must be written back and read again to
// the same books.
#include "src/reading/store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto books = tovrana::reading::parse_library(text);
    if (!books) return 0;
    const std::string written = tovrana::reading::library_file_text(*books);
    const auto again = tovrana::reading::parse_library(written);
    if (!again || tovrana::reading::library_file_text(*again) != written) std::abort();
    for (const auto& book : *books) (void)tovrana::reading::book_json(book);
    return 0;
}
