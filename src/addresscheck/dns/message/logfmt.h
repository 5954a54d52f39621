#pragma once

// Text forms shared by the resolver client's messages: the double-quoted
// form with backslash escapes (the "%q" of its error texts) and the
// key=value value form of its time-out line, which leaves a value bare when
// nothing in it could be mistaken for the line's own syntax.

#include <string>
#include <string_view>

namespace hostedby::logfmt {

// `text` between double quotes; quote, backslash, control bytes, DEL,
// invalid UTF-8 bytes and non-printable characters escaped.
std::string quote(std::string_view text);

// `text` as it stands when it is safe in a key=value line, else quote(text).
std::string value(std::string_view text);

}  // namespace hostedby::logfmt
