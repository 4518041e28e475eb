/*
 * Splits a comma-separated value into trimmed, non-empty elements, appended as views into `list`.
 */
#include "http/websocket.hpp"

#include "base/ascii.hpp"

namespace quelm_http {

void append_list_elements(std::string_view list, std::vector<std::string_view>& out) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view element = quelm_base::trim_blanks(list.substr(0, comma));
        if (!element.empty()) out.push_back(element);
        // A trailing comma or ", ," adds nothing.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace quelm_http
