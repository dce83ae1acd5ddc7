// fuzz-libs: callbacks
// Arbitrary bytes as an Authentication-Results value. The authserv-id read
// is never empty; the same id is read when a comment and folds come before
// the value, and the id in swapped letter case when the letters of the
// value swap case; a header whose id is read is removed in header mode with
// that id as the filter's own, and by RemoveARAll whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callbacks/authres.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string swapped_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Called on a buffer of exactly the text's size, so that a read past the
// end is caught.
std::optional<std::string> read_id(std::string_view text) {
    const std::vector<char> exact(text.begin(), text.end());
    return batv_authserv_id({exact.data(), exact.size()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> id = read_id(input);
    check(!id || !id->empty());
    check(read_id("(x \\) (y)) \r\n\t" + std::string(input)) == id);

    const std::optional<std::string> swapped = read_id(swapped_case(input));
    check(swapped.has_value() == id.has_value());
    check(!id || *swapped == swapped_case(*id));

    const std::vector<std::string> none;
    const ar_rules all{"", true, &none};
    check(batv_ar_decide(all, input).remove);
    if (id) {
        const ar_rules own{*id, false, &none};
        check(batv_ar_decide(own, input).remove);
    }
    return 0;
}
