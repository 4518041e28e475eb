// Error categories for the libraries' error enums, in the manner of
// Beast's: an enum, a to_string(Enum) beside it giving each value's text,
// and make_error_code() on top, so that errors travel as error_code values
// and are compared by code, never by text.
#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace quelm_base {

// The category named `Name` for `Enum`; messages come from to_string(Enum),
// found next to the enum. The enum's values must not be 0 (no error).
template <class Enum, const char* Name>
const boost::system::error_category& enum_category() noexcept {
    struct Category final : boost::system::error_category {
        const char* name() const noexcept override { return Name; }
        std::string message(int ev) const override { return std::string(to_string(static_cast<Enum>(ev))); }
    };
    static const Category category;
    return category;
}

template <class Enum, const char* Name>
boost::system::error_code make_enum_error_code(Enum e) noexcept {
    return {static_cast<int>(e), enum_category<Enum, Name>()};
}

}  // namespace quelm_base
